// SPDX-License-Identifier: MIT
#include "messages/message_board.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "messages/label_messages.h"

namespace tiltcal::messages {

// Holds one message and a set of notes, and raises changed_ only when one of them differs from
// before. Messages enter through show(), which replaces key, text and story together; an empty
// brief ends in clearAll() instead, whichever key's message is up. Notes live apart in a map, from
// which setNote() rebuilds the joined text that toolTip() appends.
void MessageBoard::show(std::string_view key, Text brief, Text story) {
    if (brief.empty()) {
        clearAll();
        return;
    }
    if (story == brief) {
        story.clear();  // the tool tip says the same either way
    }
    if (key_ == key && text_ == brief && story_ == story) {
        return;
    }
    key_.assign(key);
    text_ = std::move(brief);
    story_ = std::move(story);
    changed_ = true;
}

void MessageBoard::post(std::string_view key, Text brief, Text story) {
    show(key, std::move(brief), std::move(story));
}

bool MessageBoard::postIfFree(std::string_view key, Text brief, Text story) {
    if (!free() && !shows(key)) {
        return false;
    }
    show(key, std::move(brief), std::move(story));
    // An empty brief makes show() clear the label, so the answer is then false.
    return !free();
}

void MessageBoard::clear(std::string_view key) {
    if (shows(key)) {
        clearAll();
    }
}

void MessageBoard::clearAll() {
    if (text_.empty() && story_.empty() && key_.empty()) {
        return;
    }
    key_.clear();
    text_.clear();
    story_.clear();
    changed_ = true;
}

void MessageBoard::setNote(std::string_view key, Text note) {
    const auto it = noteByKey_.find(key);
    if (it == noteByKey_.end() ? note.empty() : it->second == note) {
        return;
    }
    noteByKey_[std::string(key)] = std::move(note);
    // A key outside kNoteOrder ranks past its end, and the stable sort keeps such keys in the
    // map's name order: "check", "database", "upload" rank 1, 0, 2 and come out as database,
    // check, upload.
    const auto rank = [](std::string_view k) {
        const auto* at = std::find(std::begin(poster::kNoteOrder), std::end(poster::kNoteOrder), k);
        return at - std::begin(poster::kNoteOrder);
    };
    std::vector<const std::pair<const std::string, Text>*> kept;
    for (const auto& entry : noteByKey_) {
        // A withdrawn note keeps its map entry with empty text, which must not add a blank line.
        if (!entry.second.empty()) {
            kept.push_back(&entry);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const auto* a, const auto* b) { return rank(a->first) < rank(b->first); });
    notes_.clear();
    for (const auto* entry : kept) {
        notes_ += (notes_.empty() ? U"" : U"\n") + entry->second;
    }
    changed_ = true;
}

Text MessageBoard::toolTip() const {
    Text tip = story();
    if (!notes_.empty()) {
        tip += (tip.empty() ? U"" : U"\n") + notes_;
    }
    return tip;
}

}  // namespace tiltcal::messages
