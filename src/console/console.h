#pragma once
// The console's behaviour, without widgets: the start-up sequence, the command buttons, the
// identity panel, the receive pollers with the per-reading pipeline, and port control. The
// window hands each of its events to one handler here and then shows the state that results
// (port panel, reading display, marks, which timers run).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "console/controls.h"
#include "console/reading_display.h"
#include "console/run_state.h"
#include "messages/label_messages.h"
#include "protocol/clock.h"
#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "protocol/text.h"
#include "records/records.h"
#include "serial/pollers.h"
#include "serial/port_control.h"
#include "serial/serial_port.h"

namespace tiltcal::console {

/// Texts of the port message label (Label22) written by the window itself; the port failures
/// have theirs in serial/port_control.h.
inline const Text& kMessagePortClosed = messages::kPortNotOpen;
inline const Text& kMessageWriteFailed = messages::kPortWriteFailed;
inline const Text& kMessageAddressInvalid = messages::kAddressInvalid;
/// The out-of-range message naming an identity entry.
Text outOfRangeMessage(protocol::ParameterEntry entry);

/// The texts of the four identity boxes, read at the click of Command18.
struct IdentityTexts {
    Text date;      // Text1
    Text software;  // Text3
    Text user;      // Text4
    Text serial;    // Text5
};

/// Which receive pollers run: Timer1 (ASCII) and Timer3 (hex).
enum class PollingState { Idle, Hex, Ascii, Both };

/// Where the record files join the run. Each hook may be empty (it then does nothing); each
/// gets the run's state to read and write.
struct ConsoleHooks {
    /// Start-up step 10: the root of drive C: becomes the current directory.
    std::function<void(RunState&)> startUpChangeDirectory;
    /// Start-up step 11: the data log is opened for writing (created or emptied).
    std::function<void(RunState&)> startUpOpenDataLog;
    /// Start-up step 13: the data log is closed again.
    std::function<void(RunState&)> startUpCloseDataLog;
    /// Stage 2 of each hex reading: the data-log line, from the angle texts of stage 1.
    std::function<void(RunState&, const AngleTexts&)> appendDataLogLine;
    /// Stage 3, called only while recordRequested is true: the factory-record line.
    std::function<void(RunState&, const AngleTexts&)> appendFactoryRecord;
    /// Click of WJ_baocun (保存文件).
    std::function<void(RunState&)> keepDataLogClicked;
    /// Click of Command2 (记录文件).
    std::function<void(RunState&)> recordFileClicked;
    /// Click of jieshu (结束).
    std::function<void(RunState&)> endClicked;
    /// The window is being closed; the close goes ahead whatever this does.
    std::function<void(RunState&)> windowClosed;
    /// Observer of each hex reading, after every stage of the pipeline has run; it may only
    /// look (parameter replies of kind 0xCD come here too).
    std::function<void(const protocol::ReplyFrame&)> readingTaken;
    /// Observer of a Command18 click whose parameters went to the port (the block and the frame
    /// sent); it may only look.
    std::function<void(const protocol::ParameterBlock&, const protocol::CommandFrame&)>
        parametersSent;
};

class Console {
  public:
    /// `changed` is called when the port changes the panel by itself (a hang-up).
    Console(serial::SerialPort& port, const Clock& clock, std::function<void()> changed = {});
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    ConsoleHooks hooks;

    // ---- window Load ----

    /// The start-up sequence. `setAddressBox` writes the text of Text2, `addressBox` reads it.
    void startUp(const std::function<void(const Text&)>& setAddressBox,
                 const std::function<Text()>& addressBox);

    // ---- events ----

    /// The plain command click of a button of kCommandButtons.
    void commandClicked(const CommandButtonRow& button);
    /// The same, by the button's name; false when there is no such command button.
    bool commandClicked(std::string_view name);
    /// Text2 changed: the address refresh. A valid address becomes deviceAddress at once.
    void addressTextChanged(TextView addressBox);
    /// Dizhi: write a new bus address.
    void writeAddressClicked(TextView addressBox);
    /// Command18: write the identity parameters.
    void writeParametersClicked(const IdentityTexts& texts);
    /// The port has bytes waiting (its arrival handler calls this; so may a test).
    void bytesArrived() { pollers_.bytesArrived(); }
    /// The time of nextWake() has come (or passed): the receive pollers' deadline, and the
    /// address refresh that follows each reading.
    void wake();
    /// When wake() has something to do, on the clock's monotonic time; empty while nothing
    /// waits. The window keeps one single-shot timer set to it.
    std::optional<MonotonicTime> nextWake() const;
    /// Port control: Combo1 pick, Text6 change, Command1 click.
    void ratePicked(const Text& rateText);
    void portTextChanged(const Text& text) {
        portControl_.portTextChanged(text);
        changed_ = true;
    }
    void openCloseClicked() {
        portControl_.openCloseClicked();
        changed_ = true;
    }
    /// File buttons and the window's close; each runs its hook, the date and time texts
    /// refreshed first (while a poller is enabled).
    void keepDataLogClicked() { runHook(hooks.keepDataLogClicked); }
    void recordFileClicked() { runHook(hooks.recordFileClicked); }
    void endClicked() { runHook(hooks.endClicked); }
    void windowClosed() { runHook(hooks.windowClosed); }

    // ---- what the window shows ----

    const Clock& clock() const { return clock_; }
    const RunState& runState() const { return state_; }
    RunState& runState() { return state_; }
    const serial::PortPanel& portPanel() const { return panel_; }
    const ReadingDisplay& display() const { return display_; }
    /// Text2 holds no valid address.
    bool addressMarked() const { return addressMarked_; }
    /// The identity entry whose value could not be sent at the last Command18 click.
    std::optional<protocol::ParameterEntry> entryMarked() const { return entryMarked_; }
    /// Full text behind the message label: the whole story of a record-file or port failure
    /// (the label itself shows its short form), otherwise the label's own text.
    /// A note (set with setToolTipNote) follows on a line of its own.
    Text messageToolTip() const {
        Text tip = panel_.message;
        if (!messageDetail_.empty() && panel_.message == messageDetailFor_) {
            tip = messageDetail_;
        } else if (!panel_.messageToolTip.empty() && panel_.message == panel_.messageToolTipFor) {
            tip = panel_.messageToolTip;
        }
        if (!toolTipNote_.empty()) {
            tip += (tip.empty() ? U"" : U"\n") + toolTipNote_;
        }
        return tip;
    }
    /// A remark of the message label's tool tip that stays whatever message is shown (a sensor
    /// met before); empty: none.
    void setToolTipNote(Text note) {
        changed_ = changed_ || note != toolTipNote_;
        toolTipNote_ = std::move(note);
    }
    /// Shows a record-file failure on the message label (short form, whole story as its
    /// tool tip); a step that succeeded clears a file message still shown.
    void showFileResult(const records::FileResult& result);

    /// AsciiPoller (Timer1) and HexPoller (Timer3) take readings.
    bool timer1Enabled() const { return pollers_.ascii().isEnabled(); }
    bool timer3Enabled() const { return pollers_.hex().isEnabled(); }
    PollingState pollingState() const;
    /// The intake's quiet window at the port's current rate.
    std::chrono::milliseconds pollPeriod() const { return pollers_.intake().quietWindow(); }

    /// True when anything shown changed since the last call.
    bool takeChanged() {
        const bool was = changed_;
        changed_ = false;
        return was;
    }

  private:
    void hexReading(const protocol::ReplyBytes& bytes);
    void asciiReading(const protocol::ReplyBytes& bytes);
    /// True when the frame went to the port.
    bool send(const protocol::CommandFrame& frame);
    void applySwitch(TimerSwitch s);
    /// Label22 := a message of the window's own.
    void say(const Text& message);
    /// Clears Label22 when it still shows that message of the window's own.
    void unsay(const Text& message);
    void setAddressMarked(bool marked);
    void runHook(const std::function<void(RunState&)>& hook) {
        pollers_.refreshTexts();
        if (hook) {
            hook(state_);
        }
        changed_ = true;
    }
    /// deviceAddress := the address in Text2, or the last valid one it held.
    void refreshAddress();

    serial::SerialPort& port_;
    const Clock& clock_;
    RunState state_;
    serial::PortPanel panel_;
    ReadingDisplay display_ = ReadingDisplay::initial();
    bool addressMarked_ = false;
    /// The last valid address of Text2 (2 from start-up on); deviceAddress returns to it after
    /// a reading put the reply's address there.
    std::uint8_t boxAddress_ = 0;
    /// When the address refresh after a reading falls due.
    std::optional<MonotonicTime> addressRefreshAt_;
    Text messageDetail_;
    Text messageDetailFor_;
    Text toolTipNote_;
    std::optional<protocol::ParameterEntry> entryMarked_;
    bool changed_ = true;
    serial::PortControl portControl_;
    serial::ReceivePollers pollers_;
};

}  // namespace tiltcal::console
