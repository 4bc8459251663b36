// SPDX-License-Identifier: MIT
#include "output.h"

#include <algorithm>
#include <cstdio>

#include "protocol/text.h"

namespace tiltcal::recordscli {

// Columns as a terminal shows them: a Chinese character takes two.
std::size_t displayWidth(const std::string& utf8) {
    std::size_t w = 0;
    // Counted by code point, not by byte, with two columns from U+1100 up: "运行 3" is 2 + 2 + 1 + 1
    // = 6.
    for (const char32_t c : fromUtf8(utf8)) {
        w += c < 0x1100 ? 1 : 2;
    }
    return w;
}

std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}
std::string number4(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4f", v);
    return buf;
}

std::string jsonOpt(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "null";
}
std::string jsonOpt(const std::optional<std::string>& v) {
    return v ? jsonString(*v) : "null";
}
std::string jsonOpt(const std::optional<double>& v) {
    return v ? number4(*v) : "null";
}

std::string textOpt(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "—";
}
std::string textOpt(const std::optional<std::string>& v) {
    return v ? *v : "—";
}

std::string trimmed(std::string s) {
    // A text of blanks alone ends up empty, so empty() has to be tested before back().
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

std::string whereText(const store::LineRow& l) {
    // The order decides: a line with a written time counts as in the factory record even if it
    // also names a put-aside file.
    if (l.writtenUtc) {
        return "出厂记录";
    }
    if (l.putAsideFile) {
        return "另存：" + *l.putAsideFile;
    }
    return "等待写入";
}

void table(std::ostream& out, const std::vector<std::string>& heads,
           const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(heads.size());
    for (std::size_t c = 0; c < heads.size(); ++c) {
        widths[c] = displayWidth(heads[c]);
        for (const auto& r : rows) {
            // Reads a cell for every head, and line() below reads a width for every cell, so each
            // row must have exactly as many cells as there are heads.
            widths[c] = std::max(widths[c], displayWidth(r[c]));
        }
    }
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string s;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            s += cells[c];
            // The last cell is not padded. Others are filled to the column's width plus two: "运行"
            // in a column 8 wide gets 8 - 4 + 2 = 6 blanks. The subtraction cannot wrap, as widths
            // holds the column's maximum.
            if (c + 1 < cells.size()) {
                s += std::string(widths[c] - displayWidth(cells[c]) + 2, ' ');
            }
        }
        out << s << "\n";
    };
    line(heads);
    for (const auto& r : rows) {
        line(r);
    }
}

std::string jsonString(const std::string& s) {
    std::string o = "\"";
    // Unsigned, so that the bytes of a UTF-8 character, 0x80 and up, do not turn negative and pass
    // for control characters below.
    for (const unsigned char c : s) {
        switch (c) {
            case '"':
                o += "\\\"";
                break;
            case '\\':
                o += "\\\\";
                break;
            case '\n':
                o += "\\n";
                break;
            case '\r':
                o += "\\r";
                break;
            case '\t':
                o += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    o += buf;
                } else {
                    o += static_cast<char>(c);
                }
        }
    }
    return o + "\"";
}

}  // namespace tiltcal::recordscli
