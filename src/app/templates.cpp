/*
 * Renders named mustache templates read from the renderer's directory, caching each file's text on
 * first use under a mutex and converting the JSON context to mustache data on every render.
 */
#include "app/templates.hpp"

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/fs.hpp"

namespace harlix::app {
namespace {

namespace mst = kainjow::mustache;

// Objects and arrays convert recursively; null becomes false so a section on it renders nothing,
// and numbers become their JSON text.
mst::data to_data(const util::Json& v) {
    if (v.is_object()) {
        mst::data d{mst::data::type::object};
        for (const auto& [k, member] : v.items()) d.set(k, to_data(member));
        return d;
    }
    if (v.is_array()) {
        mst::data d{mst::data::type::list};
        for (const auto& e : v) d.push_back(to_data(e));
        return d;
    }
    if (v.is_boolean()) return v.get<bool>() ? mst::data{mst::data::type::bool_true} : mst::data{mst::data::type::bool_false};
    if (v.is_string()) return mst::data{v.get<std::string>()};
    if (v.is_null()) return mst::data{mst::data::type::bool_false};
    return mst::data{v.dump()};
}

}  // namespace

std::string TemplateRenderer::render(const std::string& name, const util::Json& context) const {
    std::string source;
    {
        std::lock_guard lock(mutex_);
        auto it = cache_.find(name);
        if (it == cache_.end()) {
            auto text = util::read_file(directory_ / name);
            if (!text) throw std::runtime_error("template not found: " + name);
            it = cache_.emplace(name, std::move(*text)).first;
        }
        // The text is copied out so that parsing and rendering run after the lock is released; a
        // missing file is not cached and is looked for again on the next call.
        source = it->second;
    }
    mst::mustache tmpl{source};
    if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());
    return tmpl.render(to_data(context));
}

}  // namespace harlix::app
