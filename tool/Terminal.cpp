// Standard output for the live commands: fitted and redrawn on a terminal.
#include "tool/Terminal.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "tool/Interrupts.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace vm30::tool {

namespace {

bool StdoutIsTerminal() {
#if defined(_WIN32)
    return ::_isatty(1) != 0;
#else
    return ::isatty(STDOUT_FILENO) != 0;
#endif
}

struct TerminalSize {
    int columns = 80;
    int rows = 24;
};

TerminalSize AskTerminalSize() {
    TerminalSize size;
#if !defined(_WIN32)
    winsize asked{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &asked) == 0) {
        size.columns = asked.ws_col > 0 ? asked.ws_col : size.columns;
        size.rows = asked.ws_row > 0 ? asked.ws_row : size.rows;
    }
#endif
    return size;
}

// NO_COLOR set to anything but the empty text turns colours off.
bool ColoursWanted() {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || *value == '\0';
}

}  // namespace

Screen::Screen() : live_(StdoutIsTerminal()), colour_(live_ && ColoursWanted()) {
    if (live_) {
        const TerminalSize size = AskTerminalSize();
        columns_ = size.columns;
        rows_ = size.rows;
    }
}

int Screen::Columns() {
    if (!live_) {
        return 0;
    }
    if (TakeWindowChange()) {
        const TerminalSize size = AskTerminalSize();
        columns_ = size.columns;
        rows_ = size.rows;
    }
    return columns_ > 1 ? columns_ - 1 : 1;
}

int Screen::Rows() {
    if (!live_) {
        return 0;
    }
    static_cast<void>(Columns());  // takes a size change
    return rows_ > 1 ? rows_ : 1;
}

std::string Screen::Paint(std::string_view text, const char* colour) const {
    if (!colour_) {
        return std::string(text);
    }
    return "\x1b[" + std::string(colour) + "m" + std::string(text) + "\x1b[0m";
}

void Screen::Draw(const std::vector<std::string>& lines) {
    if (!live_) {
        for (const auto& line : lines) {
            std::cout << line << "\n";
        }
        std::cout.flush();
        return;
    }
    if (lines.empty()) {
        return;
    }
    const int columns = Columns();
    // The cursor rests at the end of the area's last line. Back to its
    // first line: nothing drawn ever wrapped, so each is one line up.
    std::string out = "\r";
    if (drawn_ > 1) {
        out += "\x1b[" + std::to_string(drawn_ - 1) + "A";
    }
    const int count = static_cast<int>(lines.size());
    // Going over the taller of the two blocks also clears rows left from before. With 5 lines
    // drawn and 3 now, the cursor goes up 4, clears 5 rows, then goes up 2 to rest on the third.
    const int rows = std::max(count, drawn_);
    for (int i = 0; i < rows; ++i) {
        out += "\x1b[2K";
        if (i < count) {
            out += FitToWidth(lines[static_cast<std::size_t>(i)], columns);
        }
        if (i + 1 < rows) {
            out += "\n";
        }
    }
    if (rows > count) {  // fewer lines than before: up to the last one
        out += "\x1b[" + std::to_string(rows - count) + "A";
    }
    drawn_ = count;
    std::cout << out << std::flush;
}

void Screen::Finish() {
    if (live_ && drawn_ > 0) {
        std::cout << "\n" << std::flush;
    }
    drawn_ = 0;
}

std::string FitToWidth(std::string_view text, int columns) {
    std::string out;
    int used = 0;
    bool painted = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x1b) {  // an escape sequence: ESC [ ... final byte
            std::size_t end = i + 1;
            if (end < text.size() && text[end] == '[') {
                ++end;
                // Bytes from 0x80 up never end a sequence: they are negative where char is signed
                // and above 0x7e where it is not.
                while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7e)) {
                    ++end;
                }
            }
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            painted = true;
            i = end;
            continue;
        }
        std::size_t length = 1;
        if (c >= 0xf0) {
            length = 4;
        } else if (c >= 0xe0) {
            length = 3;
        } else if (c >= 0xc0) {
            length = 2;
        }
        // Tested only when another character is due, so text of exactly `columns` characters
        // passes uncut, along with escape sequences after it.
        if (used == columns) {
            if (painted) {
                out += "\x1b[0m";
            }
            return out;
        }
        out.append(text.substr(i, length));
        ++used;
        i += length;
    }
    return out;
}

std::vector<std::string> PackItems(const std::vector<std::string>& items,
                                   std::string_view separator, int columns) {
    std::vector<std::string> lines;
    std::string line;
    const auto width = [](const std::string& s) {
        int n = 0;
        for (const char c : s) {
            // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter counts as
            // 1.
            n += (static_cast<unsigned char>(c) & 0xc0U) != 0x80U ? 1 : 0;
        }
        return n;
    };
    for (const auto& item : items) {
        std::string joined = line;
        if (!joined.empty()) {
            joined.append(separator);
        }
        joined += item;
        // With 10 columns, "abcd" and "efgh" joined by ", " just fit; adding "ij" would make 14,
        // so it starts a new line. The check for an empty line keeps an overlong first item from
        // pushing a blank one.
        if (!line.empty() && width(joined) > columns) {
            lines.push_back(line);
            line = FitToWidth(item, columns);
        } else {
            line = FitToWidth(joined, columns);
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace vm30::tool
