#include "tool/Help.h"

#include <sstream>

namespace vm30::tool {

namespace {

// Options and commands take this many columns before their description.
constexpr std::size_t kNameColumn = 26;

class HelpFormatter final : public CLI::Formatter {
public:
    HelpFormatter() { column_width(kNameColumn); }

    std::string make_option(const CLI::Option* opt, bool isPositional) const override {
        std::stringstream out;
        CLI::detail::format_help(out, make_option_name(opt, isPositional) + make_option_opts(opt),
                                 Wrapped(make_option_desc(opt)), kNameColumn);
        return out.str();
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true), Wrapped(sub->get_description()),
                                 kNameColumn);
        return out.str();
    }

    std::string make_description(const CLI::App* app) const override {
        const std::string text = app->get_description();
        return text.empty() ? std::string() : WrapText(text, kHelpWidth) + "\n";
    }

    std::string make_footer(const CLI::App* app) const override {
        const std::string footer = app->get_footer();
        return footer.empty() ? std::string() : WrapText(footer, kHelpWidth) + "\n";
    }

private:
    static std::string Wrapped(const std::string& text) {
        return WrapText(text, kHelpWidth - kNameColumn);
    }
};

}  // namespace

std::string WrapText(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t lineStart = 0;  // in out
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\n') {
            out += '\n';
            lineStart = out.size();
            ++i;
            continue;
        }
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t end = text.find_first_of(" \n", i);
        const std::string word = text.substr(i, end == std::string::npos ? end : end - i);
        const std::size_t used = out.size() - lineStart;
        if (used > 0 && used + 1 + word.size() > width) {
            out += '\n';
            lineStart = out.size();
        } else if (used > 0) {
            out += ' ';
        }
        out += word;
        i += word.size();
    }
    return out;
}

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() { return std::make_shared<HelpFormatter>(); }

}  // namespace vm30::tool
