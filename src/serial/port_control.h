// SPDX-License-Identifier: MIT
#pragma once
// Port control: the rate pick, the port-number change and the open/close click, as logic over the
// state of the five port controls (port-number text, rate text, button caption, lamp colour,
// message label) and the port. The window shows a PortPanel; it holds no logic of its own. The
// message label is shared with the rest of the window: the port posts on its board under its
// own keys (messages::poster::kPort, kPortReader).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "messages/label_messages.h"
#include "messages/message_board.h"
#include "protocol/station_clock.h"
#include "protocol/text.h"
#include "serial/serial_port.h"

namespace tiltcal::serial {

/// Colour values: 0x00BBGGRR, or 0x800000ii for system colour ii.
using ColourValue = std::uint32_t;
constexpr ColourValue kLampBlack = 0x00000000;
constexpr ColourValue kLampRed = 0x000000FF;
constexpr ColourValue kLampMenuText = 0x80000007;

// The open/close button's two captions; its row of the window's controls starts with the first.
inline constexpr char32_t kCaptionOpen[] = U"打开串口";
inline constexpr char32_t kCaptionClose[] = U"关闭串口";

struct PortPanel {
    Text portText = U"1";           // Text6
    Text rateText = U"9600";        // Combo1
    Text caption = kCaptionOpen;    // Command1
    ColourValue lamp = kLampBlack;  // Shape2
    /// Label22: what shows there, and its tool tip, for every part that posts on it.
    messages::MessageBoard label;
};

class PortControl {
  public:
    /// Another program's reading of the port is shown until readings have come this long
    /// without it.
    static constexpr std::chrono::seconds kReadElsewhereOver{2};

    /// `changed` is called after the port itself changed the panel (a hang-up, another program
    /// reading the port), so that the window can show it; the handlers below change it only
    /// when called. The port must outlive the PortControl; it takes the port's hang-up and
    /// read-elsewhere handlers. `opened` is called whenever a click leaves the port open, at
    /// once or once the lookup it waited for is done, before the port's first bytes can arrive.
    /// `clock` times how long another reader has been gone.
    PortControl(SerialPort& port, PortPanel& panel, const Clock& clock,
                std::function<void()> changed = {}, std::function<void()> opened = {});
    ~PortControl();
    PortControl(const PortControl&) = delete;
    PortControl& operator=(const PortControl&) = delete;

    /// Combo1 Click: a rate picked from the list.
    void ratePicked(const Text& rateText);
    /// Text6 Change.
    void portTextChanged(const Text& text);
    /// Command1 Click. When the port looks for its device elsewhere, the click shows
    /// kMessageLookingUp and ends there; the open follows when the port has found it, and
    /// clicks in between are ignored.
    void openCloseClicked();
    /// A click waits for the port's lookup.
    bool lookingUp() const { return lookingUp_; }
    /// A reading came from the port. Once readings have come for kReadElsewhereOver since
    /// another program last took bytes from the port, its message is cleared (the program has
    /// gone); until then each reading lets the port tell of that program once more. True when
    /// the panel changed (the caller shows it; `changed` is not called).
    bool readingTaken();

  private:
    /// Steps 1 to 7 of a click; the failure that ended them, if any.
    PortResult runClick();
    /// Steps 5 and 6 from the open on, and 7.
    PortResult finishClick();
    void lookedUp();
    void showFailure(const PortError& failure);
    void hungUp(const PortError& failure);
    void readElsewhere(const PortError& failure);
    /// The failure on the label under `key`, with its whole story as the tool tip.
    void say(std::string_view key, const Text& message, const PortError& failure);

    SerialPort& port_;
    PortPanel& panel_;
    const Clock& clock_;
    std::function<void()> changed_;
    std::function<void()> opened_;
    bool lookingUp_ = false;
    bool closeBranch_ = false;  // the waiting click took the close branch (step 5)
    /// When another program was last told to read the port; empty once it has gone.
    std::optional<MonotonicTime> readElsewhereAt_;
};

}  // namespace tiltcal::serial
