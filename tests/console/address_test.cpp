// SPDX-License-Identifier: MIT
#include "console/address.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace tiltcal::console {
namespace {

// One text from the address box and the address it must give, or none. The expected value is an
// int, wider than the std::uint8_t that addressFromText() returns.
struct AddressCase {
    const char* name;
    Text text;
    std::optional<int> address;  // nullopt: not an address
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures, where
// it would otherwise dump the raw bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) {
    *os << c.name;
}

class AddressFromText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressFromText, ReadsTheWholeText) {
    const AddressCase& c = GetParam();
    const std::optional<std::uint8_t> got = addressFromText(c.text);
    if (c.address) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, *c.address);
    } else {
        // The message is evaluated only when the check fails, and then got does hold a value. The
        // cast makes it print as a number and not as a character.
        EXPECT_FALSE(got.has_value()) << "gave " << int(*got);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressFromText,
    ::testing::Values(
        AddressCase{"plain", U"2", 2}, AddressCase{"zero", U"0", 0},
        AddressCase{"highest", U"255", 255}, AddressCase{"blanks_around", U" 7 ", 7},
        AddressCase{"tab_around", U"\t9\t", 9}, AddressCase{"leading_zeros", U"007", 7},
        AddressCase{"half_to_even_down", U"2.5", 2}, AddressCase{"half_to_even_up", U"3.5", 4},
        AddressCase{"fraction_rounds_up", U"2.6", 3}, AddressCase{"point_first", U".5", 0},
        AddressCase{"point_last", U"3.", 3}, AddressCase{"rounds_down_into_range", U"255.4", 255},
        AddressCase{"rounds_out_of_range", U"255.5", std::nullopt},
        AddressCase{"above_range", U"256", std::nullopt},
        AddressCase{"many_digits", U"99999999999999999999999", std::nullopt},
        AddressCase{"negative", U"-1", std::nullopt}, AddressCase{"plus_sign", U"+1", std::nullopt},
        AddressCase{"empty", U"", std::nullopt}, AddressCase{"blanks_only", U"   ", std::nullopt},
        AddressCase{"point_only", U".", std::nullopt},
        AddressCase{"trailing_letters", U"3abc", std::nullopt},
        AddressCase{"letters", U"abc", std::nullopt},
        AddressCase{"blank_inside", U"1 2", std::nullopt},
        AddressCase{"two_points", U"1.2.3", std::nullopt},
        AddressCase{"exponent", U"1e2", std::nullopt},
        AddressCase{"hex_prefix", U"&H10", std::nullopt},
        AddressCase{"full_width_digit", U"\uFF15", std::nullopt}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tiltcal::console
