// SPDX-License-Identifier: MIT
#pragma once
// The one owner of the message label (Label22) and its tool tip.
//
// Several parts of the program have something to say on the one small label: the port, the
// window's own checks, the record files, the station database, the line server's upload, the
// check. Each posts and clears its own message under its own key (label_messages.h lists them),
// and the board alone decides what shows, so that no part has to tell from the label's text
// whether what shows is still its own, and no two parts that happen to say the same words are
// taken for each other.
//
// What shows follows the rules the label has always kept, which the operator knows:
// - post: shows at once, over whatever shows. What it covers is gone; a part whose trouble lasts
//   posts again when it next looks (the database and the upload do at every reading).
// - postIfFree: shows only on a free label, or over its own key's message: a hint or a standing
//   warning that gives way to anything more urgent, which may well be its cause.
// - clear: frees the label when it shows the key's message; another part's message stays.
// - clearAll: frees the label whatever shows (a port click that went through starts afresh).
// The tool tip is the shown message's whole story (the message itself when it has none), then
// the notes that stay whatever shows, one a key, in the order of poster::kNoteOrder.

#include <map>
#include <string>
#include <string_view>

#include "protocol/text.h"

namespace tiltcal::messages {

class MessageBoard {
  public:
    /// `brief` on the label, over whatever shows; `story` its tool tip (empty: the brief).
    void post(std::string_view key, Text brief, Text story = {});
    /// post(), only when the label is free or shows `key`'s message; true when it shows.
    bool postIfFree(std::string_view key, Text brief, Text story = {});
    /// Frees the label when it shows `key`'s message.
    void clear(std::string_view key);
    /// Frees the label whatever it shows.
    void clearAll();

    bool free() const { return text_.empty(); }
    /// The label shows `key`'s message.
    bool shows(std::string_view key) const { return !text_.empty() && key_ == key; }
    /// The label's text.
    const Text& text() const { return text_; }
    /// The shown message's whole story; the label's text when it has none.
    const Text& story() const { return story_.empty() ? text_ : story_; }

    /// `key`'s remark in the tool tip, kept whatever message shows; empty: none.
    void setNote(std::string_view key, Text note);
    /// The notes, one a line, in the order of poster::kNoteOrder.
    const Text& notes() const { return notes_; }
    /// story(), then the notes, each on a line of its own.
    Text toolTip() const;

    /// True when the label or its tool tip changed since the last call.
    bool takeChanged() {
        const bool was = changed_;
        changed_ = false;
        return was;
    }

  private:
    void show(std::string_view key, Text brief, Text story);

    std::string key_;
    Text text_;
    Text story_;
    std::map<std::string, Text, std::less<>> noteByKey_;
    Text notes_;
    bool changed_ = false;
};

}  // namespace tiltcal::messages
