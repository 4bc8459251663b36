// SPDX-License-Identifier: MIT
#include "options/options.h"

namespace tiltcal::options {

// Walks the argument list with one cursor, next_, which next() and takeValue() share, so a value
// once taken is not read again as an argument.
Arguments::Arguments(std::vector<std::string> args, bool splitEquals)
    : args_(std::move(args)), splitEquals_(splitEquals) {}

bool Arguments::next(Argument& a) {
    if (next_ >= args_.size()) {
        return false;
    }
    a = Argument{};
    a.text = args_[next_++];
    a.option = a.text.size() > 1 && a.text[0] == '-';
    a.name = a.text;
    if (!a.option) {
        return true;
    }
    // Only the first '=' splits: "--db=a=b" gives name "--db" and value "a=b", while "-o=x" stays
    // whole.
    if (const auto eq = a.text.find('=');
        splitEquals_ && a.text.rfind("--", 0) == 0 && eq != std::string::npos) {
        a.name = a.text.substr(0, eq);
        a.inlineValue = a.text.substr(eq + 1);
    }
    return true;
}

bool Arguments::takeValue(std::string& value) {
    if (next_ >= args_.size()) {
        return false;
    }
    value = args_[next_++];
    return true;
}

}  // namespace tiltcal::options
