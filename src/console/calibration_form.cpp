// SPDX-License-Identifier: MIT
#include "console/calibration_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QIcon>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QShowEvent>
#include <QTextLayout>
#include <QToolTip>
#include <algorithm>
#include <limits>
#include <vector>

namespace tiltcal::console {

namespace {

QRect twipsRect(const ControlRow& row) {
    return {twipsToPixels(row.left), twipsToPixels(row.top), twipsToPixels(row.width),
            twipsToPixels(row.height)};
}

}  // namespace

QIcon consoleIcon() {
    // Read as PNG and nothing else: left to find the format, Qt loads every image format plugin
    // (GIF, ICO, JPEG and the libraries behind them) to ask each, before the window can show.
    QIcon icon;
    for (const auto* name : {":/icons/tiltcal-48.png", ":/icons/tiltcal-32.png"}) {
        QImageReader reader(QString::fromLatin1(name), "png");
        reader.setAutoDetectImageFormat(false);
        icon.addPixmap(QPixmap::fromImage(reader.read()));
    }
    return icon;
}

CalibrationForm::CalibrationForm(serial::SerialPort& port, const Clock& clock, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      port_(port),
      console_(port, clock, [this] { afterEvent(); }) {
    setObjectName(QStringLiteral("CalibrationForm"));
    setWindowTitle(toQString(kWindowCaption));
    setWindowIcon(consoleIcon());
    setFixedSize(twipsToPixels(kClientWidthTwips), twipsToPixels(kClientHeightTwips));
    // The controls come first because the next two steps look them up by name. Their captions are
    // set before connectEvents(), so filling the boxes here does not reach console_ as typing.
    createControls();
    setTabOrder();
    connectEvents();
    wake_.setSingleShot(true);
    wake_.setTimerType(Qt::PreciseTimer);
    wake_.setObjectName(QStringLiteral("wake"));
    connect(&wake_, &QTimer::timeout, this, [this] {
        // Cleared first, since the timer has gone off: wakeNow() ends in syncWake(), which then
        // finds no remembered time and sets the timer afresh.
        wakeSetFor_.reset();
        wakeNow();
    });
    paint_.setSingleShot(true);
    paint_.setTimerType(Qt::PreciseTimer);
    paint_.setObjectName(QStringLiteral("paint"));
    connect(&paint_, &QTimer::timeout, this, [this] { paintHeld(); });
    showState();
}

void CalibrationForm::createControls() {
    for (const ControlRow& row : kControls) {
        QWidget* widget = nullptr;
        switch (row.kind) {
            case ControlKind::Label: {
                auto* label = new ColourLabel(this);
                label->setText(toQString(row.caption));
                if (row.colour.set) {
                    label->setBackColour(row.colour.value);
                }
                // A label of a fixed size asks its parent for no new layout when its text
                // changes: the window places its controls itself.
                label->setFixedSize(twipsRect(row).size());
                widget = label;
                break;
            }
            case ControlKind::TextBox: {
                auto* box = new QLineEdit(this);
                box->setMaxLength(std::numeric_limits<int>::max());
                box->setText(toQString(row.caption));
                box->setCursorPosition(0);
                widget = box;
                break;
            }
            case ControlKind::ComboBox: {
                auto* combo = new PickOnlyComboBox(this);
                for (const char32_t* rate : kRateList) {
                    const QString text = toQString(rate);
                    combo->addItem(text, text.toInt());
                }
                const QString text = toQString(row.caption);
                const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
                if (index >= 0) {
                    combo->setCurrentIndex(index);
                } else {
                    combo->setEditText(text);
                }
                widget = combo;
                break;
            }
            case ControlKind::CommandButton: {
                auto* button = new CommandButton(this);
                button->setText(toQString(row.caption));
                if (row.colour.set) {
                    button->setFaceColour(row.colour.value);
                }
                widget = button;
                break;
            }
            case ControlKind::Shape: {
                auto* shape = new LampShape(this);
                shape->setFillColour(row.colour.value);
                widget = shape;
                break;
            }
        }
        widget->setObjectName(QString::fromLatin1(row.name));
        widget->setGeometry(twipsRect(row));
        if (!row.font.isDefault()) {
            widget->setFont(consoleFont(row.font.points, row.font.bold));
        }
        widget->setEnabled(row.enabled);
        widget->setFocusPolicy(row.tab == kNoTab ? Qt::NoFocus : Qt::StrongFocus);
        controls_.insert(widget->objectName(), widget);
    }
}

void CalibrationForm::setTabOrder() {
    std::vector<const ControlRow*> order;
    for (const ControlRow& row : kControls) {
        if (row.tab != kNoTab) {
            order.push_back(&row);
        }
    }
    // Rows may stand in the table in any order; after sorting, neighbours are linked in pairs, so
    // tab numbers 0, 1 and 2 give the links 0 to 1 and 1 to 2. At least one row must have a tab
    // number, because the first in the order gets the focus.
    std::sort(order.begin(), order.end(),
              [](const ControlRow* a, const ControlRow* b) { return a->tab < b->tab; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        QWidget::setTabOrder(controlWidget(order[i - 1]->name), controlWidget(order[i]->name));
    }
    // Disabled controls take no focus, so the order skips them by itself.
    controlWidget(order.front()->name)->setFocus();
}

// Handlers call console_ first and afterEvent() last, so that whatever the call changed is shown
// and the wake-up timer follows. A new handler must keep to this order, or the window shows old
// state until a later event.
void CalibrationForm::connectEvents() {
    for (const CommandButtonRow& row : kCommandButtons) {
        auto* button = controlAs<QPushButton>(row.name);
        // The handler keeps a reference to the table's row, not a copy, so kCommandButtons must
        // outlive the window.
        connect(button, &QPushButton::clicked, this, [this, &row] {
            console_.commandClicked(row);
            afterEvent();
        });
    }
    connect(controlAs<QPushButton>(role::writeAddressButton), &QPushButton::clicked, this, [this] {
        console_.writeAddressClicked(boxText(role::addressBox));
        afterEvent();
    });
    connect(controlAs<QPushButton>(role::writeParametersButton), &QPushButton::clicked, this,
            [this] {
                console_.writeParametersClicked({boxText(role::dateBox), boxText(role::softwareBox),
                                                 boxText(role::userBox), boxText(role::serialBox)});
                afterEvent();
            });
    connect(controlAs<QPushButton>(role::openCloseButton), &QPushButton::clicked, this, [this] {
        console_.openCloseClicked();
        showPortNumber();
        afterEvent();
    });
    controlAs<PickOnlyComboBox>(role::rateBox)->setPickHandler([this](const QString& text) {
        console_.ratePicked(fromQString(text));
        afterEvent();
    });
    connect(controlAs<QLineEdit>(role::portBox), &QLineEdit::textChanged, this,
            [this](const QString& text) {
                console_.portTextChanged(fromQString(text));
                showPortNumber();
                afterEvent();
            });
    connect(controlAs<QPushButton>(role::saveButton), &QPushButton::clicked, this, [this] {
        console_.keepDataLogClicked();
        afterEvent();
    });
    connect(controlAs<QPushButton>(role::recordButton), &QPushButton::clicked, this, [this] {
        console_.recordFileClicked();
        afterEvent();
    });
    connect(controlAs<QPushButton>(role::endButton), &QPushButton::clicked, this, [this] {
        console_.endClicked();
        afterEvent();
    });

    connect(controlAs<QLineEdit>(role::addressBox), &QLineEdit::textChanged, this,
            [this](const QString& text) {
                // Start-up sets the box and reads it at a step of its own.
                if (loaded_ && !loading_) {
                    console_.addressTextChanged(fromQString(text));
                    afterEvent();
                }
            });
}

void CalibrationForm::wakeNow() {
    console_.wake();
    afterEvent();
}

void CalibrationForm::load() {
    if (loaded_) {
        return;
    }
    loaded_ = true;
    loading_ = true;
    auto* addressBox = controlAs<QLineEdit>(role::addressBox);
    console_.startUp([addressBox](const Text& text) { addressBox->setText(toQString(text)); },
                     [addressBox] { return fromQString(addressBox->text()); });
    loading_ = false;
    afterEvent();
}

void CalibrationForm::showPortNumber() {
    // Rounded half to even, so 2.5 means port 2, while 0.5 becomes 0 and 32767.5 becomes 32768.
    // Both of these are out of range, and the port is then asked to describe number 0.
    const double number = roundHalfEven(protocol::leadingNumber(boxText(role::portBox)));
    const bool inRange = number >= 1 && number <= 32767;
    // Out of range, the port says what numbers there are.
    controlWidget(role::portBox)
        ->setToolTip(toolTipText(port_.describeNumber(inRange ? static_cast<int>(number) : 0)));
}

QString CalibrationForm::toolTipText(const Text& text) const {
    // Qt does not wrap a plain tool tip: break it into lines that fit the window, leaving room
    // for the tip's own frame.
    constexpr int kTipFrame = 16;  // px
    const int width = this->width() - kTipFrame;
    QStringList lines;
    for (const QString& paragraph : toQString(text).split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, QToolTip::font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // The width decides where the line breaks, so it must be set before the start and
            // length are read and before the next createLine(), which goes on from there.
            // trimmed() drops the blank left at a break.
            line.setLineWidth(width);
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
    }
    return lines.join(QLatin1Char('\n'));
}

bool CalibrationForm::event(QEvent* event) {
    if (event->type() == QEvent::Paint && !painted_) {
        painted_ = true;
        // The port box's tool tip lays out its text in the tool tips' font, which the window
        // does not use, and asks the port what the number stands for: it waits until the window
        // has painted itself (loading that font cost the start-up a few milliseconds).
        QTimer::singleShot(0, this, [this] { showPortNumber(); });
    }
    // Every reading sets its texts at once; only the painting of them waits for a later frame
    // of the screen when this frame has been painted already: at 256 readings a second nobody
    // could see three of every four paints. Qt asks for no further paint while one is asked
    // for, so what changes meanwhile is gathered into the held one.
    if (event->type() == QEvent::UpdateRequest) {
        pacer_.setFrame(framePeriod_ ? *framePeriod_ : framePeriod(screen()));
        const MonotonicTime now = console_.clock().monotonicNow();
        if (!pacer_.admit(now)) {
            if (!paint_.isActive()) {
                const auto ms =
                    std::chrono::ceil<std::chrono::milliseconds>(pacer_.heldUntil() - now);
                paint_.start(std::max(ms, std::chrono::milliseconds(0)));
            }
            return true;
        }
    }
    return QWidget::event(event);
}

void CalibrationForm::paintHeld() {
    // Tells the pacer that a paint happens now, then calls the base class directly: through
    // event() the request would be put to the pacer again and could be held once more.
    pacer_.flushed(console_.clock().monotonicNow());
    QEvent request(QEvent::UpdateRequest);
    QWidget::event(&request);
}

void CalibrationForm::showEvent(QShowEvent* event) {
    load();
    QWidget::showEvent(event);
}

void CalibrationForm::endRun(const Text& message) {
    showRunEndMessage(message);
    // Set before the program is ended, so that a close coming after it does not report
    // windowClosed() for a run that is over.
    ended_ = true;
    if (endProgram_) {
        endProgram_();
    } else {
        // exit(), not quit(): quit() would close the window and run its close path as well.
        QCoreApplication::exit(0);
    }
}

void CalibrationForm::showRunEndMessage(const Text& message) {
    if (message.empty()) {
        return;
    }
    if (presentMessage_) {
        presentMessage_(message);
    } else {
        // The box runs an event loop of its own until it is dismissed, so timers and other events
        // can be handled before this returns.
        QMessageBox::warning(this, windowTitle(), toQString(message));
    }
}

void CalibrationForm::closeEvent(QCloseEvent* event) {
    // After the End button the run has ended already; the close only lets the window go.
    if (!ended_ && !closedByRunEnd_ && !runEndWaiting_) {
        // runEndWaiting_ is tested again below, so a wait that begins inside this call puts this
        // very close off. A second close during the wait skips the call and is put off too.
        console_.windowClosed();
    }
    // The close is never refused, only put off while the run end waits for record lines: the
    // run end closes the window once it is over (within its bound).
    if (runEndWaiting_) {
        event->ignore();
        return;
    }
    event->accept();
}

void CalibrationForm::showRunEndWait(const Text& status) {
    const bool waiting = !status.empty();
    // The filter goes in or out only when the waiting begins or ends; a further status text
    // changes the title alone.
    if (waiting != runEndWaiting_) {
        runEndWaiting_ = waiting;
        if (waiting) {
            qApp->installEventFilter(this);
        } else {
            qApp->removeEventFilter(this);
        }
    }
    setWindowTitle(waiting ? toQString(Text(kWindowCaption) + U" — " + status)
                           : toQString(kWindowCaption));
}

void CalibrationForm::closeAfterRunEnd() {
    // The wait ends first, or closeEvent() would put this close off too. closedByRunEnd_ is set
    // before close(), so windowClosed() is not reported from it.
    showRunEndWait({});
    closedByRunEnd_ = true;
    close();
}

bool CalibrationForm::eventFilter(QObject* watched, QEvent* event) {
    // Only while the run end waits (the filter is on the application then): the operator's
    // input to this window goes nowhere.
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Wheel:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride: {
            auto* widget = qobject_cast<QWidget*>(watched);
            // The filter sees events for the whole application, so this test leaves input to other
            // windows, such as a message box, alone. A close is not among the events above:
            // closeEvent() deals with it.
            if (widget != nullptr && widget->window() == this) {
                return true;
            }
            break;
        }
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

void CalibrationForm::afterEvent() {
    if (console_.takeChanged()) {
        showState();
    }
    syncWake();
    // A held paint goes with the first event of a later frame rather than a wake-up of its own.
    if (paint_.isActive() && pacer_.mayPaint(console_.clock().monotonicNow())) {
        paint_.stop();
        paintHeld();
    }
}

void CalibrationForm::syncWake() {
    const std::optional<MonotonicTime> due = console_.nextWake();
    if (!due) {
        if (wake_.isActive()) {
            wake_.stop();
        }
        wakeSetFor_.reset();
        return;
    }
    // afterEvent() comes here each time, so an unchanged due time leaves the running timer alone
    // instead of restarting it.
    if (wake_.isActive() && wakeSetFor_ == due) {
        return;  // set for that already
    }
    // QTimer counts whole milliseconds: round up, so the wake-up never comes before its time.
    const auto wait = *due - console_.clock().monotonicNow();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    // An overdue time gives a negative wait, say -3 ms, which is raised to 0: the timer then goes
    // off as soon as the event loop gets to it.
    wake_.start(std::max(ms, std::chrono::milliseconds(0)));
    wakeSetFor_ = due;
}

void CalibrationForm::showState() {
    // Once per reading: the controls are found once, not by name each time.
    if (shown_.labels.empty()) {
        shown_.portButton.control = controlAs<QPushButton>("Command1");
        shown_.portLamp = controlAs<LampShape>("Shape2");
        shown_.message.control = controlAs<ColourLabel>("Label22");
        shown_.receiveLamp = controlAs<ColourLabel>("Label6");
        const std::pair<const char*, Text ReadingDisplay::*> labels[] = {
            {"Label1", &ReadingDisplay::label1},   {"Label7", &ReadingDisplay::label7},
            {"Label2", &ReadingDisplay::label2},   {"Label3", &ReadingDisplay::label3},
            {"Label4", &ReadingDisplay::label4},   {"Label5", &ReadingDisplay::label5},
            {"Label8", &ReadingDisplay::label8},   {"Label17", &ReadingDisplay::label17},
            {"Label18", &ReadingDisplay::label18}, {"Label19", &ReadingDisplay::label19},
            {"Label20", &ReadingDisplay::label20},
        };
        for (const auto& [name, text] : labels) {
            shown_.labels.push_back({{controlAs<QLabel>(name), {}}, text});
        }
        for (const char* name : {"Text2", "Text1", "Text3", "Text4", "Text5"}) {
            shown_.boxes.push_back(controlWidget(name));
        }
    }
    const serial::PortPanel& panel = console_.portPanel();
    shown_.portButton.show(panel.caption);
    shown_.portLamp->setFillColour(panel.lamp);
    shown_.message.show(panel.label.text());
    if (const Text tip = console_.labelToolTip(); tip != messageToolTip_) {
        messageToolTip_ = tip;
        shown_.message.control->setToolTip(toolTipText(tip));
    }

    const ReadingDisplay& d = console_.display();
    if (shown_.receiveLamp->backColour() != d.label6) {
        shown_.receiveLamp->setBackColour(d.label6);
    }
    for (auto& [label, text] : shown_.labels) {
        label.show(d.*text);
    }

    const auto entry = console_.entryMarked();
    using protocol::ParameterEntry;
    const bool marks[] = {console_.addressMarked(), entry == ParameterEntry::Date,
                          entry == ParameterEntry::SoftwareNumber,
                          entry == ParameterEntry::UserCode, entry == ParameterEntry::SerialNumber};
    for (std::size_t i = 0; i < shown_.boxes.size(); ++i) {
        markBox(shown_.boxes[i], marks[i]);
    }
}

Text CalibrationForm::boxText(const char* name) const {
    return fromQString(controlAs<QLineEdit>(name)->text());
}

void CalibrationForm::markBox(QWidget* box, bool marked) {
    // marked_ remembers which boxes are red, so the palette is touched only when a mark changes,
    // though showState() asks each time.
    if (marked_.contains(box) == marked) {
        return;
    }
    if (marked) {
        marked_.insert(box);
    } else {
        marked_.remove(box);
    }
    QPalette palette = box->palette();
    // Unmarking takes the text colour from the application's default palette, not from a stored
    // one.
    palette.setColor(QPalette::Text, marked ? QColor(255, 0, 0) : QPalette().color(QPalette::Text));
    box->setPalette(palette);
}

}  // namespace tiltcal::console
