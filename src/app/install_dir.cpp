/*
 * Locates the directory holding templates/ from the executable's path.
 */
#include "app/install_dir.hpp"

#include <system_error>

namespace harlix::app {
namespace fs = std::filesystem;

fs::path find_installation_directory(const fs::path& executable) {
    const fs::path own = executable.parent_path();
    // For /opt/x/bin/harlix the candidates are /opt/x/bin, /opt/x and /opt/x/share/harlix.
    const fs::path candidates[] = {own, own.parent_path(), (own / ".." / "share" / "harlix").lexically_normal()};
    for (const auto& dir : candidates) {
        std::error_code ec;
        if (fs::is_directory(dir / "templates", ec)) return dir;
    }
    return own;
}

fs::path installation_directory() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable /proc/self/exe the working directory is used.
    if (ec || exe.empty()) return fs::current_path();
    return find_installation_directory(exe);
}

}  // namespace harlix::app
