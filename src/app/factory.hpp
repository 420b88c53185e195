#pragma once
// The application factory: builds one complete application for one server process.
#include <memory>

#include "app/application.hpp"
#include "app/config.hpp"

namespace harlix::app {

std::unique_ptr<Application> create_app(const Overrides& overrides = {}, bool include_api = true,
                                        bool include_ui = true);
std::unique_ptr<Application> create_api_app(const Overrides& overrides = {});
std::unique_ptr<Application> create_ui_app(const Overrides& overrides = {});

}  // namespace harlix::app
