// SPDX-License-Identifier: MIT
#include "check/plan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

namespace tiltcal::check {

namespace {

// The largest figure the sensor's angle can take, in hundredths (a signed 16-bit value).
constexpr int kAngleMin = -32768;
// These bounds are applied to reference points in readPoints; hundredthsOf itself accepts larger
// figures.
constexpr int kAngleMax = 32767;

std::string trimmed(const std::string& s) {
    std::size_t a = 0;
    std::size_t b = s.size();
    // The cast matters for UTF-8 text: where char is signed, the bytes of Chinese characters are
    // negative, and isspace is undefined for such values.
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) {
        ++a;
    }
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) {
        --b;
    }
    return s.substr(a, b - a);
}

/// A decimal with at most two places as hundredths; nothing when it is not one (or too large to
/// be an angle at all).
std::optional<int> hundredthsOf(const std::string& raw) {
    const std::string s = trimmed(raw);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
        // The sign is kept apart from the digits, because in "-0.05" the whole part is 0 and could
        // not carry it.
        negative = s[i] == '-';
        ++i;
    }
    long whole = 0;
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        whole = whole * 10 + (s[i] - '0');
        // Stops long digit strings before they overflow. The largest figure let through,
        // 1000000.99, is 100000099 hundredths and still fits an int.
        if (whole > 1000000) {
            return std::nullopt;
        }
        ++i;
        ++digits;
    }
    int fraction = 0;
    std::size_t places = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            // A third decimal is refused rather than rounded, even a zero: "0.050" is not
            // accepted.
            if (++places > 2) {
                return std::nullopt;
            }
            fraction = fraction * 10 + (s[i] - '0');
            ++i;
        }
        // One decimal stands for tenths: "0.5" gives 5 and becomes 50, while "0.05" already gives
        // 5.
        if (places == 1) {
            fraction *= 10;
        }
    }
    // The whole text must be used up and hold at least one digit. So "5." and ".5" are accepted,
    // while ".", "-" and "5x" are not.
    if (i != s.size() || (digits == 0 && places == 0)) {
        return std::nullopt;
    }
    // For "-10.25", whole is 10 and fraction 25, giving 1025 and then -1025. Integers throughout
    // keep the figure exact.
    const long v = whole * 100 + fraction;
    return static_cast<int>(negative ? -v : v);
}

std::string keyText(const std::string& key) {
    return "检验计划 [check] " + key;
}

}  // namespace

std::string hundredthsText(int hundredths) {
    // Splitting the absolute value keeps the sign out of the division and remainder. For -5 the
    // parts are 0 and "5", padded to "05", and the sign taken from the original value gives
    // "-0.05".
    const int a = std::abs(hundredths);
    std::string frac = std::to_string(a % 100);
    if (frac.size() < 2) {
        frac = "0" + frac;
    }
    return (hundredths < 0 ? "-" : "") + std::to_string(a / 100) + "." + frac;
}

std::string toleranceText(const CheckPlan& plan) {
    if (plan.toleranceX == plan.toleranceY) {
        return "±" + hundredthsText(plan.toleranceX) + "°";
    }
    return "X ±" + hundredthsText(plan.toleranceX) + "° Y ±" + hundredthsText(plan.toleranceY) +
           "°";
}

std::string decisionRuleText(const CheckPlan& plan) {
    // This wording states the comparisons recordLine makes, inclusive for the tolerance and
    // strictly above for the marginal band. A change to either must be made in both places.
    std::string rule = "每点 |X − 参考X| ≤ " + hundredthsText(plan.toleranceX) +
                       "° 且 |Y − 参考Y| ≤ " + hundredthsText(plan.toleranceY) +
                       "° 为合格（按传感器读数的百分之一度比较，不计测量不确定度）；全部 " +
                       std::to_string(plan.points.size()) +
                       " 点记录且合格为合格，任一点不合格为不合格，未记录完为未完成。";
    if (plan.marginal) {
        rule += "误差超过 " + hundredthsText(*plan.marginal) + "° 的合格点标为临界。";
    }
    return rule;
}

std::vector<std::pair<std::string, std::string>> planKeysOfIni(const std::string& fileText) {
    std::vector<std::pair<std::string, std::string>> keys;
    bool inGroup = false;
    std::size_t at = 0;
    // The last line may lack a newline: end is then the text's size and at moves one past it,
    // which ends the loop. A text ending in a newline yields one more empty line, which is
    // skipped.
    while (at <= fileText.size()) {
        std::size_t end = fileText.find('\n', at);
        if (end == std::string::npos) {
            end = fileText.size();
        }
        // Trimming also drops the carriage return of a file with Windows line ends, which would
        // otherwise spoil the match with "[check]".
        std::string line = trimmed(fileText.substr(at, end - at));
        at = end + 1;
        // Left in place, the mark would keep a "[check]" on the first line from being recognised
        // as a group.
        if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line = trimmed(line.substr(3));  // a byte-order mark
        }
        // Only a whole line can be a comment; a semicolon further along belongs to the value, as
        // points needs.
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            continue;
        }
        if (line.front() == '[') {
            // The header must match exactly, so any other group ends this one. A second [check]
            // further down adds to the same keys.
            inGroup = line == "[check]";
            continue;
        }
        // The first equals sign splits the line, so a value may contain more of them.
        const std::size_t eq = line.find('=');
        if (!inGroup || eq == std::string::npos) {
            continue;
        }
        const std::string key = trimmed(line.substr(0, eq));
        std::string value = trimmed(line.substr(eq + 1));
        // One surrounding pair of quotes is removed after trimming, so spaces inside the quotes
        // are kept.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        const auto same =
            std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
        // A repeated key takes the later value but keeps its first position, so each key appears
        // once in the result.
        if (same != keys.end()) {
            same->second = value;
        } else {
            keys.emplace_back(key, value);
        }
    }
    return keys;
}

namespace {

// points: "X,Y" pairs separated by semicolons. The error, or empty.
std::string readPoints(const std::string& text, std::vector<CheckPoint>& points) {
    std::string rest = text;
    // For "0,0; 10,0;" the first pass stores (0, 0), the second (1000, 0), and the empty rest ends
    // the loop. n counts from 1 and serves only to name the point in a message.
    for (std::size_t n = 1;; ++n) {
        const std::size_t semi = rest.find(';');
        const std::string item = trimmed(rest.substr(0, semi));
        const std::string where = "第 " + std::to_string(n) + " 点 \"" + item + "\"";
        const std::size_t comma = item.find(',');
        // Exactly one comma is required. An empty item between two semicolons is refused, unlike a
        // single semicolon after the last point.
        if (item.empty() || comma == std::string::npos ||
            item.find(',', comma + 1) != std::string::npos) {
            return keyText("points") + "：" + where +
                   " 应为 X,Y（两个角度用逗号分开，点与点之间用分号）";
        }
        const auto x = hundredthsOf(item.substr(0, comma));
        const auto y = hundredthsOf(item.substr(comma + 1));
        if (!x || !y) {
            return keyText("points") + "：" + where + " 不是角度（度，最多两位小数）";
        }
        if (*x < kAngleMin || *x > kAngleMax || *y < kAngleMin || *y > kAngleMax) {
            return keyText("points") + "：" + where + " 超出传感器的量程（-327.68 到 327.67）";
        }
        points.push_back({*x, *y});
        if (semi == std::string::npos) {
            break;
        }
        rest = rest.substr(semi + 1);
        if (trimmed(rest).empty()) {
            break;  // a semicolon after the last point
        }
    }
    return {};
}

// tolerance for both axes, tolerance_x / tolerance_y for one each, and the marginal band. The
// error, or empty.
std::string readTolerances(const std::map<std::string, std::string>& values, CheckPlan& plan) {
    std::string error;
    // Returns the axis's tolerance or the fallback. An empty result means error has been set, so
    // the callers return it at once.
    const auto toleranceOf = [&](const std::string& key,
                                 std::optional<int> fallback) -> std::optional<int> {
        const auto v = values.find(key);
        if (v == values.end()) {
            if (!fallback) {
                error = keyText(key) + "：缺少允差（度，如 tolerance=0.05）";
            }
            return fallback;
        }
        const auto t = hundredthsOf(v->second);
        if (!t) {
            error = keyText(key) + "：\"" + trimmed(v->second) + "\" 不是角度（度，最多两位小数）";
            return std::nullopt;
        }
        if (*t < 0) {
            error = keyText(key) + "：允差不能为负（" + trimmed(v->second) + "）";
            return std::nullopt;
        }
        return t;
    };
    std::optional<int> both;
    // Read first even when both axes have their own key, so an unreadable common value still
    // refuses the plan.
    if (values.count("tolerance")) {
        both = toleranceOf("tolerance", std::nullopt);
        if (!both) {
            return error;
        }
    }
    // An axis key overrides the common value: tolerance=0.05 with tolerance_y=0.10 gives X 5 and Y
    // 10. With tolerance_x alone, the Y axis has no fallback and its key is reported missing.
    const auto tx = toleranceOf("tolerance_x", both);
    if (!tx) {
        return error;
    }
    const auto ty = toleranceOf("tolerance_y", both);
    if (!ty) {
        return error;
    }
    plan.toleranceX = *tx;
    plan.toleranceY = *ty;
    if (const auto m = values.find("marginal"); m != values.end()) {
        const auto band = hundredthsOf(m->second);
        // One band serves both axes, so it may not exceed the smaller tolerance: with 5 and 10 the
        // most is 5. A band of 0 marks every pass with a non-zero error as marginal.
        if (!band || *band < 0 || *band > std::min(*tx, *ty)) {
            error = keyText("marginal") + "：\"" + trimmed(m->second) +
                    "\" 应为 0 到允差之间的角度（度，最多两位小数）";
            return error;
        }
        plan.marginal = band;
    }
    return {};
}

}  // namespace

PlanReading readPlan(const std::vector<std::pair<std::string, std::string>>& keys) {
    PlanReading out;
    // No keys means no plan and no error, which callers can tell from a refused plan by the empty
    // message.
    if (keys.empty()) {
        return out;
    }
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : keys) {
        // An unknown key refuses the plan, so a misspelt optional key such as marginal cannot go
        // unnoticed.
        if (std::find(kPlanKeys.begin(), kPlanKeys.end(), key) == kPlanKeys.end()) {
            out.error = keyText(key) +
                        "：不认识这个键（可用 name、version、points、tolerance、"
                        "tolerance_x、tolerance_y、marginal）";
            return out;
        }
        values[key] = value;
    }
    CheckPlan plan;
    // Walks kPlanKeys rather than the input, so the text does not depend on the order of the keys
    // in the file. Keys that were not given are left out.
    for (const std::string& key : kPlanKeys) {
        if (const auto v = values.find(key); v != values.end()) {
            plan.text += key + "=" + v->second + "\n";
        }
    }
    // Indexing the map adds an empty entry for a missing key, so this must follow the building of
    // plan.text, which would otherwise gain a line such as "version=". A missing version is
    // allowed; a missing name is not.
    plan.name = trimmed(values["name"]);
    plan.version = trimmed(values["version"]);
    if (plan.name.empty()) {
        out.error = keyText("name") + "：缺少检验计划的名称";
        return out;
    }

    // points: "X,Y" pairs separated by semicolons.
    const auto points = values.find("points");
    if (points == values.end() || trimmed(points->second).empty()) {
        out.error = keyText("points") + "：缺少参考点（如 points=0,0; 10,0; -10,0）";
        return out;
    }
    if (const std::string why = readPoints(points->second, plan.points); !why.empty()) {
        out.error = why;
        return out;
    }
    if (const std::string why = readTolerances(values, plan); !why.empty()) {
        out.error = why;
        return out;
    }
    // The plan stays local until every check has passed, so an early return never hands out a
    // half-read one along with its error.
    out.plan = std::move(plan);
    return out;
}

}  // namespace tiltcal::check
