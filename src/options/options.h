// SPDX-License-Identifier: MIT
#pragma once
// A command line read against a program's table of options: the one reader of tiltcal,
// tiltcal-records and the simulator, so that the three take the same forms.
//
// The forms: "--name value" and "--name=value" for an option that takes a value (the value is
// the next argument whatever it looks like, "--db --json" gives --db the value "--json"), a
// short name ("-h") as its row names it, "--name" alone for a switch. An argument of two
// characters or more that begins with '-' is an option ("--" too: there is no end-of-options
// marker); every other argument, "-" and the empty one included, is an operand.
//
// The reader says what each argument is, in order, and stops at nothing: the program decides
// what an operand, an unknown option or a missing value means, in its own words (Chinese or
// English) and with its own exit status, and may take a further argument itself (the console
// lets Qt's own options through with their values). Plain C++, no Qt.

#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tiltcal::options {

/// One argument as the command line holds it.
struct Argument {
    std::string text;                        // the whole argument
    bool option = false;                     // begins with '-' and is more than "-"
    std::string name;                        // an option's name as typed, before "=value"
    std::optional<std::string> inlineValue;  // the value of "--name=value"
};

/// The arguments one by one, "--name=value" split.
class Arguments {
  public:
    /// `splitEquals` false: "--name=value" is an option named so, as a whole (tiltcal-line).
    explicit Arguments(std::vector<std::string> args, bool splitEquals = true);

    /// The next argument; false after the last.
    bool next(Argument& argument);
    /// The argument after the one read last, as that one's value; false when there is none.
    bool takeValue(std::string& value);

  private:
    std::vector<std::string> args_;
    std::size_t next_ = 0;
    bool splitEquals_;
};

/// What an argument is against the table.
enum class Kind {
    Option,         // a row of the table, with its value when the row takes one
    Operand,        // not an option
    Unknown,        // an option of no row
    ValueToSwitch,  // "--name=value" for a row that takes no value
    MissingValue,   // a row that takes a value, as the last argument
};

template <typename Row>
struct Found {
    Kind kind = Kind::Operand;
    const Row* row = nullptr;  // Option, ValueToSwitch, MissingValue
    std::string name;          // an option's name as typed ("-o", "--db"), before "=value"
    std::string value;         // Option: its value ("" for a switch)
    std::string text;          // the whole argument
};

/// The row of `rows` whose `name` or `shortName` (nullptr: none) is `typed`; nullptr when none.
template <typename Rows>
auto findRow(const Rows& rows, const std::string& typed) -> decltype(&*std::begin(rows)) {
    for (const auto& row : rows) {
        if (typed == row.name || (row.shortName != nullptr && typed == row.shortName)) {
            return &row;
        }
    }
    return nullptr;
}

/// Reads a command line against `rows`, a table whose rows have `name`, `shortName` and
/// `valueName` (the placeholder of its value in the help; nullptr: a switch). The table must
/// outlive the reader.
template <typename Rows>
class Reader {
  public:
    using Row = std::remove_cv_t<
        std::remove_reference_t<decltype(*std::begin(std::declval<const Rows&>()))>>;

    Reader(std::vector<std::string> args, const Rows& rows, bool splitEquals = true)
        : arguments_(std::move(args), splitEquals), rows_(rows) {}

    /// The next argument and what it is; false after the last.
    bool next(Found<Row>& found) {
        Argument a;
        if (!arguments_.next(a)) {
            return false;
        }
        found = Found<Row>{};
        found.text = a.text;
        found.name = a.name;
        if (!a.option) {
            found.kind = Kind::Operand;
            return true;
        }
        found.row = findRow(rows_, a.name);
        if (found.row == nullptr) {
            found.kind = Kind::Unknown;
        } else if (found.row->valueName == nullptr) {
            found.kind = a.inlineValue ? Kind::ValueToSwitch : Kind::Option;
        } else if (a.inlineValue) {
            found.kind = Kind::Option;
            found.value = *a.inlineValue;
        } else {
            found.kind = arguments_.takeValue(found.value) ? Kind::Option : Kind::MissingValue;
        }
        return true;
    }

    /// The argument after the one read last, taken by the program itself (an option of no row
    /// that takes a value); false when there is none.
    bool takeValue(std::string& value) { return arguments_.takeValue(value); }

  private:
    Arguments arguments_;
    const Rows& rows_;
};

}  // namespace tiltcal::options
