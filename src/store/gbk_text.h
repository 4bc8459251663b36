// SPDX-License-Identifier: MIT
#pragma once
// Text of an old factory record as UTF-8. The record files are code page 936 (GBK) bytes; the
// database's text columns are UTF-8, and a line server refuses any other bytes in a text. The
// exact bytes stay in the BLOB columns beside; only the text is decoded here.

#include <string>

namespace tiltcal::store {

/// `bytes` decoded from code page 936 to UTF-8. A byte or pair the code page does not hold
/// becomes U+FFFD, so the text is always valid UTF-8 and as long as the line it came from.
std::string utf8FromCodePage936(const std::string& bytes);

}  // namespace tiltcal::store
