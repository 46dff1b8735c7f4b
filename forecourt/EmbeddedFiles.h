// Files compiled into the binary by the build (EmbedFiles.cmake): the web
// page from forecourt/web/ and the OpenAPI description.
#pragma once

#include <span>
#include <string_view>

namespace vm30::forecourt {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/app.js", ...
    std::string_view contentType;
    std::string_view content;
};

std::span<const EmbeddedFile> WebFiles();
std::string_view OpenApiDocument();

}  // namespace vm30::forecourt
