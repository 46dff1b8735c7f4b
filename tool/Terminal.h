// Standard output as the live commands draw on it. On a terminal: lines
// fitted to its width (asked again after each size change), redrawn in
// place, colours unless NO_COLOR is set. Elsewhere (a file, a pipe): plain
// lines, one after another, no escape sequences.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vm30::tool {

class Screen {
public:
    Screen();

    [[nodiscard]] bool Live() const { return live_; }
    // Columns a line may take: one less than the terminal's, so that no
    // terminal wraps at the last column. 0 when not live.
    [[nodiscard]] int Columns();
    // Lines the live area may take: the terminal's rows. 0 when not live.
    [[nodiscard]] int Rows();

    // `text` in colour when colours are on; colour is an SGR code ("32").
    [[nodiscard]] std::string Paint(std::string_view text, const char* colour) const;

    // Replaces what the last Draw drew with `lines`, each fitted to the
    // width; not live: writes them out.
    void Draw(const std::vector<std::string>& lines);
    // Ends the live area: what was drawn stays, the cursor below it.
    void Finish();

private:
    bool live_;
    bool colour_;
    int columns_ = 0;
    int rows_ = 0;
    int drawn_ = 0;  // lines of the live area on the screen now
};

// `text` cut to at most `columns` characters (UTF-8 characters; escape
// sequences take no room and are kept whole). Colours are reset where the
// text is cut.
std::string FitToWidth(std::string_view text, int columns);

// Items joined with `separator` into as few lines of at most `columns`
// characters as they fit; an item longer than a line is cut.
std::vector<std::string> PackItems(const std::vector<std::string>& items,
                                   std::string_view separator, int columns);

}  // namespace vm30::tool
