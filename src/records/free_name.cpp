// SPDX-License-Identifier: MIT
#include "records/free_name.h"

#include "records/code_page.h"
#include "records/records.h"

namespace tiltcal::records::detail {

// Lets the step itself find out whether a name is taken, instead of checking beforehand, when the
// answer could be outdated by the time the step runs.
FreeName firstFreeName(const std::filesystem::path& folder, TextView name,
                       const std::function<FileOpResult(const std::filesystem::path&)>& step) {
    FreeName out;
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        out.name = numberedLogName(name, n);
        out.path = folder / pathOf(out.name);
        out.op = step(out.path);
        // Other errors end the search too, since another number would not cure them.
        if (out.op.stage != FileStage::Exists) {
            break;
        }
    }
    return out;
}

}  // namespace tiltcal::records::detail
