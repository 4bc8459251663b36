// SPDX-License-Identifier: MIT
#pragma once
// The console's behaviour, without widgets: the start-up sequence, the command buttons, the
// identity panel, the reading receiver with the per-reading pipeline, and port control. The
// window hands each of its events to one handler here and then shows the state that results
// (port panel, reading display, marks, which output modes are listened for).
//
// Each hex reading is made into one Reading (console/reading.h) and goes through the stages of
// kReadingStages in their order, then to the observers of hooks.readingTaken.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "console/controls.h"
#include "console/listeners.h"
#include "console/reading.h"
#include "console/reading_display.h"
#include "console/run_state.h"
#include "messages/label_messages.h"
#include "messages/message_board.h"
#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"
#include "protocol/station_clock.h"
#include "protocol/text.h"
#include "records/records.h"
#include "serial/port_control.h"
#include "serial/reading_receiver.h"
#include "serial/reply_watch.h"
#include "serial/serial_port.h"

namespace tiltcal::console {

/// The out-of-range message naming an identity entry.
Text outOfRangeMessage(protocol::ParameterEntry entry);
/// The whole story of kAsciiTooFast, for the label's tool tip: the line's rate and what to do.
inline Text asciiTooFastText(int baud) {
    const std::string digits = std::to_string(baud);
    return U"ASCII读数在" + Text(digits.begin(), digits.end()) +
           U"波特下一个接一个，中间没有停顿，无法分帧，读数不显示。请改用hex输出，或调低传感器的"
           U"输出速度；也可在设置文件中写明读数的格式（[serial] ascii_layout= 或 "
           U"ascii_line_end=）。";
}
/// The line in the message label's tool tip once the line has dropped bytes.
inline Text droppedBytesText(std::uint64_t count) {
    const std::string digits = std::to_string(count);
    return U"打开串口以来丢弃 " + Text(digits.begin(), digits.end()) + U" 字节";
}

/// The texts of the four identity boxes, read at the click of the write-parameters button.
struct IdentityTexts {
    Text date;      // dateBox
    Text software;  // softwareBox
    Text user;      // userBox
    Text serial;    // serialBox
};

/// A port's number and the settings it runs at.
struct PortSetup {
    int number = 0;
    serial::PortSettings settings;
};

/// Which output modes the receiver listens for.
enum class ReceiveModes { Idle, Hex, Ascii, Both };

/// Where the record files join the run. Each hook may be empty (it then does nothing); each
/// gets the run's state to read and write.
struct ConsoleHooks {
    /// At start-up, once the run's fields have their first values: the root of drive C:
    /// becomes the current directory, where the data log is made.
    std::function<void(RunState&)> startUpChangeDirectory;
    /// At start-up, right after: the data log is opened for writing (created or emptied).
    std::function<void(RunState&)> startUpOpenDataLog;
    /// The data-log stage of each hex reading, after the display stage: its data-log line.
    std::function<void(RunState&, const Reading&)> appendDataLogLine;
    /// The factory-record stage, called only while recordRequested is true: its record line.
    std::function<void(RunState&, const Reading&)> appendFactoryRecord;
    /// Click of the save button (WJ_baocun, 保存文件).
    std::function<void(RunState&)> keepDataLogClicked;
    /// Click of the record button (Command2, 记录文件).
    std::function<void(RunState&)> recordFileClicked;
    /// Click of the End button (jieshu, 结束).
    std::function<void(RunState&)> endClicked;
    /// The window is being closed; the close goes ahead whatever this does.
    std::function<void(RunState&)> windowClosed;
    /// Observers of each hex reading, after every stage of the pipeline has run; they may only
    /// look (parameter replies of kind 0xCD come here too). Any number, each added and removed
    /// on its own (the trend, the records database).
    Listeners<const Reading&> readingTaken;
    /// Observers of each ASCII reading, after it is shown on Label1.
    Listeners<const protocol::ReplyBytes&> charactersShown;
    /// While set, the port is lent out: the bytes it announces are this hook's to take from the
    /// port, and the reading receiver gets none of them, so no stage of the pipeline runs for
    /// them (the bus scan borrows the line for a while).
    std::function<void()> portLent;
    /// Observers of a Command18 click whose parameters went to the port (the block and the
    /// frame sent); they may only look.
    Listeners<const protocol::ParameterBlock&, const protocol::CommandFrame&> parametersSent;
    /// Observers of the port: a click left it open (before its first bytes can come), or a rate
    /// picked while it is open changed its settings.
    Listeners<const PortSetup&> portOpened;
};

class Console {
  public:
    /// `changed` is called when the port changes the panel by itself (a hang-up).
    Console(serial::SerialPort& port, const Clock& clock, std::function<void()> changed = {});
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    ConsoleHooks hooks;

    // ---- window Load ----

    /// The start-up sequence. `setAddressBox` writes the text of the address box, `addressBox`
    /// reads it.
    void startUp(const std::function<void(const Text&)>& setAddressBox,
                 const std::function<Text()>& addressBox);

    // ---- events ----

    /// The plain command click of a button of kCommandButtons.
    void commandClicked(const CommandButtonRow& button);
    /// The same, by the button's name; false when there is no such command button.
    bool commandClicked(std::string_view name);
    /// The address box changed: the address refresh. A valid address becomes deviceAddress at once.
    void addressTextChanged(TextView addressBox);
    /// The write-address button (Dizhi): write a new bus address.
    void writeAddressClicked(TextView addressBox);
    /// The write-parameters button (Command18): write the identity parameters.
    void writeParametersClicked(const IdentityTexts& texts);
    /// The port has bytes waiting (its arrival handler calls this; so may a test).
    void bytesArrived() {
        if (hooks.portLent) {
            hooks.portLent();
            return;
        }
        refreshAddressIfDue();
        receiver_.bytesArrived();
        showAsciiFraming();
    }
    /// The sensor's ASCII layout from the settings (none: AsciiLayout{}).
    void setAsciiLayout(const serial::AsciiLayout& layout) { receiver_.setAsciiLayout(layout); }
    /// The time of nextWake() has come (or passed): the receiver's deadline, and the end of the
    /// wait for a command's first reading (kSensorSilent is shown when none came). (The address
    /// refresh that follows each reading is made whenever the run state is looked at after its
    /// time, with no wake-up of its own.)
    void wake();
    /// When wake() has something to do, on the clock's monotonic time; empty while nothing
    /// waits. The window keeps one single-shot timer set to it.
    std::optional<MonotonicTime> nextWake() const;
    /// Port control: a pick of the rate box, a change of the port box, a click of the open/close
    /// button.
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
    /// refreshed first (while an output mode is listened for). The End button and the close
    /// begin the run end: from then on no reading is taken (none shown, none in a file, none
    /// told to an observer), also while the run end waits for its record lines.
    void keepDataLogClicked() { runHook(hooks.keepDataLogClicked); }
    void recordFileClicked() { runHook(hooks.recordFileClicked); }
    void endClicked() {
        runEnding_ = true;
        runHook(hooks.endClicked);
    }
    void windowClosed() {
        runEnding_ = true;
        runHook(hooks.windowClosed);
    }

    // ---- what the window shows ----

    const Clock& clock() const { return clock_; }
    const RunState& runState() const {
        refreshAddressIfDue();
        return state_;
    }
    RunState& runState() {
        refreshAddressIfDue();
        return state_;
    }
    /// The run's date and time texts, as the reading receiver keeps them
    /// (serial/reading_receiver.h): the run end names the saved data log with them, and the
    /// factory-record step writes the texts of its own reading of the clock back into them.
    const serial::ClockTexts& clockTexts() const { return clockTexts_; }
    serial::ClockTexts& clockTexts() { return clockTexts_; }
    const serial::PortPanel& portPanel() const { return panel_; }
    const ReadingDisplay& display() const { return display_; }
    /// The address box holds no valid address.
    bool addressMarked() const { return addressMarked_; }
    /// The identity entry whose value could not be sent at the last write-parameters click.
    std::optional<protocol::ParameterEntry> entryMarked() const { return entryMarked_; }
    /// The message label's one owner: every part of the window posts and clears its own
    /// message there under its own key (messages/message_board.h). Whoever posts shows the
    /// window's state afterwards (takeChanged()).
    messages::MessageBoard& messageBoard() { return panel_.label; }
    const messages::MessageBoard& messageBoard() const { return panel_.label; }
    /// The message label's tool tip: the shown message's whole story, the notes, and once the
    /// line has dropped bytes since the port was opened, how many.
    Text labelToolTip() const {
        Text tip = panel_.label.toolTip();
        if (const std::uint64_t dropped = droppedBytes()) {
            tip += (tip.empty() ? U"" : U"\n") + droppedBytesText(dropped);
        }
        return tip;
    }
    /// The same without the dropped bytes.
    Text messageToolTip() const { return panel_.label.toolTip(); }
    /// Bytes the line brought that went into no reading, since the port was opened.
    std::uint64_t droppedBytes() const { return receiver_.droppedCount(); }
    /// A record-file step's outcome on the message label under `key`: a failure shows (short
    /// form, whole story as its tool tip); a step that succeeded clears that key's message.
    void showFileResult(std::string_view key, const records::FileResult& result);
    /// The port is open now.
    bool portOpen() const { return port_.portOpen(); }
    /// The port's number and settings as the port holds them now, open or not (the number of
    /// the last open/close click, the rate last picked).
    PortSetup portSetup() const { return {port_.commPort(), port_.settings()}; }

    /// The receiver takes readings of ASCII mode, of hex mode.
    bool asciiEnabled() const { return receiver_.asciiMode().isEnabled(); }
    bool hexEnabled() const { return receiver_.hexMode().isEnabled(); }
    ReceiveModes receiveModes() const;
    /// The intake's quiet window at the port's current rate.
    std::chrono::milliseconds quietWindow() const { return receiver_.intake().quietWindow(); }

    /// One stage of the per-reading pipeline.
    struct ReadingStage {
        const char* name;
        void (Console::*run)(const Reading&);
    };
    /// The stages every hex reading goes through, in this order: the display, the data-log
    /// line, the factory-record line when one was requested, the verdict, the identity. The
    /// record files thus see the display's texts but not yet the verdict.
    static const std::array<ReadingStage, 5> kReadingStages;

    /// True when anything shown changed since the last call.
    bool takeChanged() {
        const bool labelChanged = panel_.label.takeChanged();
        bool was = changed_ || labelChanged;
        changed_ = false;
        if (droppedBytes() != droppedShown_) {  // the message label's tool tip says it
            droppedShown_ = droppedBytes();
            was = true;
        }
        return was;
    }

  private:
    void hexReading(const protocol::ReplyBytes& bytes, const LocalDateTime& takenAt);
    void asciiReading(const protocol::ReplyBytes& bytes);
    // The stages of kReadingStages.
    void displayStage(const Reading& reading);
    void dataLogStage(const Reading& reading);
    void factoryRecordStage(const Reading& reading);
    void verdictStage(const Reading& reading);
    void identityStage(const Reading& reading);
    /// True when the frame went to the port.
    bool send(const protocol::CommandFrame& frame);
    void applySwitch(ModeSwitch s);
    /// The message label := a message of the window's own, under `key`.
    void say(std::string_view key, const Text& message, Text story = {});
    void setAddressMarked(bool marked);
    void runHook(const std::function<void(RunState&)>& hook) {
        receiver_.refreshClockTexts();
        if (hook) {
            hook(state_);
        }
        changed_ = true;
    }
    /// A reading of either mode came: the sensor answers, and another program no longer
    /// keeps the readings away.
    void heardReading();
    /// No reading came within the wait after a command that asked for one.
    void sensorSilent();

    serial::SerialPort& port_;
    const Clock& clock_;
    // Mutable for the address refresh, which is made when its time has come and the run state
    // is looked at, rather than by a wake-up of its own after every reading.
    mutable RunState state_;
    serial::ClockTexts clockTexts_;
    serial::PortPanel panel_;
    ReadingDisplay display_ = ReadingDisplay::initial();
    bool addressMarked_ = false;
    /// The last valid address of the address box (2 from start-up on); deviceAddress returns to it
    /// after a reading put the reply's address there.
    std::uint8_t boxAddress_ = 0;
    /// When the address refresh after a reading falls due.
    mutable std::optional<MonotonicTime> addressRefreshAt_;
    /// deviceAddress := the box's last valid address, once the refresh after a reading is due.
    void refreshAddressIfDue() const;
    /// ASCII readings too close together: told once the receiver counts more than it had.
    void showAsciiFraming();
    std::uint64_t unframedTold_ = 0;
    std::optional<protocol::ParameterEntry> entryMarked_;
    /// The run end has begun: what the line still brings is no reading of the run.
    bool runEnding_ = false;
    bool changed_ = true;
    std::uint64_t droppedShown_ = 0;
    serial::PortControl portControl_;
    serial::ReadingReceiver receiver_;
    serial::ReplyWatch replyWatch_;
};

}  // namespace tiltcal::console
