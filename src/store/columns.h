// SPDX-License-Identifier: MIT
#pragma once
// A query result's columns found by name, as libpq's PQfnumber finds them, for the station
// database's statements and the line server's results alike: a reader that names its columns
// stays right when its SELECT gains, loses or moves one, where a reader by position would read
// the neighbour's value without a word. Made once for a result; a reader that asks in the
// SELECT's order finds each name at the first look, so a row costs no search.

#include <cassert>
#include <string>
#include <string_view>
#include <vector>

namespace tiltcal::store {

class ColumnIndex {
  public:
    explicit ColumnIndex(std::vector<std::string> names) : names_(std::move(names)) {}

    /// The position of `name` in the result. Every reader asks for the columns its own SELECT
    /// names (each given its name with AS), so a name not there is this program's fault.
    int operator[](std::string_view name) const {
        if (next_ < names_.size() && names_[next_] == name) {
            return static_cast<int>(next_++);
        }
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) {
                next_ = i + 1;
                return static_cast<int>(i);
            }
        }
        assert(!"a column the result does not have");
        return -1;
    }

  private:
    std::vector<std::string> names_;
    mutable std::size_t next_ = 0;  // where the next name is looked for first
};

}  // namespace tiltcal::store
