// SPDX-License-Identifier: MIT
// The option reader: what each form of argument is read as against a small table. The three
// programs' own words for each outcome are pinned by their tests (tests/cli, tests/sim,
// tests/store's records command).
#include "options/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tiltcal::options {
namespace {

struct Row {
    const char* name;
    const char* shortName;
    const char* valueName;
};
const Row kRows[] = {
    {"--help", "-h", nullptr},
    {"--db", nullptr, "FILE"},
    {"--output", "-o", "FILE"},
};

// What the reader found, one word an argument: "Option --db=x", "Operand find", ...
std::string readAll(const std::vector<std::string>& args, bool splitEquals = true) {
    Reader reader(args, kRows, splitEquals);
    std::string s;
    for (Found<Row> f; reader.next(f);) {
        const char* kind = f.kind == Kind::Option          ? "Option"
                           : f.kind == Kind::Operand       ? "Operand"
                           : f.kind == Kind::Unknown       ? "Unknown"
                           : f.kind == Kind::ValueToSwitch ? "ValueToSwitch"
                                                           : "MissingValue";
        s += std::string(s.empty() ? "" : "; ") + kind + " " + f.name;
        if (f.row != nullptr) {
            s += std::string("(") + f.row->name + ")";
        }
        if (f.kind == Kind::Option && f.row->valueName != nullptr) {
            s += "=" + f.value;
        }
    }
    return s;
}

TEST(Reader, ReadsEachFormOfArgument) {
    const struct {
        std::vector<std::string> args;
        const char* read;
    } cases[] = {
        {{}, ""},
        {{"--help", "-h"}, "Option --help(--help); Option -h(--help)"},
        {{"--db", "a.db", "--db=b.db", "--db="},
         "Option --db(--db)=a.db; Option --db(--db)=b.db; Option --db(--db)="},
        // The value is the next argument, whatever it looks like.
        {{"--db", "--help", "-o", "-"}, "Option --db(--db)=--help; Option -o(--output)=-"},
        {{"-o=x"}, "Unknown -o=x"},  // "=value" only after a long name
        {{"--db"}, "MissingValue --db(--db)"},
        {{"--help=1"}, "ValueToSwitch --help(--help)"},
        {{"--bogus=1", "-x", "--"}, "Unknown --bogus; Unknown -x; Unknown --"},
        {{"find", "-", "", "a=b"}, "Operand find; Operand -; Operand ; Operand a=b"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const std::string& a : c.args) {
            line += "'" + a + "' ";
        }
        EXPECT_EQ(readAll(c.args), c.read) << line;
    }
}

TEST(Reader, WithoutSplitEqualsANameWithAValueIsNoRow) {
    EXPECT_EQ(readAll({"--db=x", "--db", "y"}, false), "Unknown --db=x; Option --db(--db)=y");
}

TEST(Reader, TheProgramTakesAValueForAnOptionOfNoRow) {
    Reader reader(std::vector<std::string>{"-platform", "offscreen", "--help", "-qt"}, kRows);
    Found<Row> f;
    std::string value;
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f.kind, Kind::Unknown);
    ASSERT_TRUE(reader.takeValue(value));
    EXPECT_EQ(value, "offscreen");
    ASSERT_TRUE(reader.next(f));
    EXPECT_EQ(f.kind, Kind::Option);
    ASSERT_TRUE(reader.next(f));
    EXPECT_FALSE(reader.takeValue(value));  // none left
    EXPECT_FALSE(reader.next(f));
}

}  // namespace
}  // namespace tiltcal::options
