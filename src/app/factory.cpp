// filled by the application factory
