/*
 * Builds the window's widgets and wires them in two directions. The person's edits go either to
 * the controller (switch, duration, check again) or to the settings (floor, unplugged rule,
 * default duration, start at login). Floor and unplugged edits are stored first and then reported
 * through settingsChanged(), so the controller reads values that are already saved. The
 * controller's changed() signal, plus one call at the end of construction, redraws the state
 * through refresh(). Both duration boxes hold minutes as item data, with 0 for until turned off,
 * and durationOf() and select() convert between that and the optional duration.
 */
#include "KeepAwakeWindow.h"

#include "KeepAwakeController.h"
#include "TrayMenu.h"
#include "TraySettings.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

namespace zelvo::tray {

namespace {

// The durations, with the minutes (0: until turned off) as each entry's data.
QComboBox* durationBox(QWidget* parent) {
    auto* box = new QComboBox(parent);
    // Each entry's data is its minute count, for example 120 for "2 hours"; the until-turned-off
    // entry stores 0.
    for (const auto& choice : durationChoices) {
        box->addItem(QObject::tr(choice.label),
                     choice.duration ? static_cast<int>(choice.duration->count()) : 0);
    }
    return box;
}

std::optional<std::chrono::minutes> durationOf(const QComboBox* box) {
    // Data that is not a number also gives 0 from toInt(), so it reads as until turned off, just
    // like the explicit 0 entry.
    const int minutes = box->currentData().toInt();
    return minutes == 0 ? std::nullopt : std::optional(std::chrono::minutes(minutes));
}

void select(QComboBox* box, std::optional<std::chrono::minutes> duration) {
    // findData() returns -1 when no entry holds that minute count, and index -1 leaves the box
    // with nothing selected.
    box->setCurrentIndex(box->findData(duration ? static_cast<int>(duration->count()) : 0));
}

} // namespace

KeepAwakeWindow::KeepAwakeWindow(KeepAwakeController& controller, TraySettings& settings,
                                 QWidget* parent)
    : QWidget(parent), controller_(controller), settings_(settings) {
    setWindowTitle(tr("Zelvo Power"));

    stateIcon_ = new QLabel(this);
    state_ = new QLabel(this);
    state_->setWordWrap(true);
    state_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    state_->setMinimumWidth(360);
    toggle_ = new QCheckBox(tr("Keep awake with the lid closed"), this);
    duration_ = durationBox(this);
    recheck_ = new QPushButton(tr("Check again"), this);

    auto* stateRow = new QHBoxLayout;
    stateRow->addWidget(stateIcon_, 0, Qt::AlignTop);
    stateRow->addWidget(state_, 1);

    auto* forRow = new QHBoxLayout;
    forRow->addWidget(new QLabel(tr("For:"), this));
    forRow->addWidget(duration_, 1);

    auto* settingsBox = new QGroupBox(tr("Settings"), this);
    floor_ = new QSpinBox(settingsBox);
    floor_->setRange(0, 90);
    floor_->setSuffix(tr(" %"));
    // At the bottom of the range, 0 shows as "No floor", which matches the settings' meaning of 0.
    floor_->setSpecialValueText(tr("No floor"));
    floor_->setValue(settings_.batteryFloorPercent());
    unplugged_ = new QCheckBox(tr("Switch off when unplugged"), settingsBox);
    unplugged_->setChecked(settings_.switchOffWhenUnplugged());
    startAtLogin_ = new QCheckBox(tr("Start at login"), settingsBox);
    startAtLogin_->setChecked(settings_.startAtLogin());
    defaultDuration_ = durationBox(settingsBox);
    select(defaultDuration_, settings_.defaultDuration());

    auto* form = new QFormLayout(settingsBox);
    form->addRow(tr("Switch off when the battery falls to:"), floor_);
    form->addRow(unplugged_);
    form->addRow(tr("Default duration:"), defaultDuration_);
    form->addRow(startAtLogin_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(stateRow);
    layout->addWidget(toggle_);
    layout->addLayout(forRow);
    layout->addWidget(recheck_, 0, Qt::AlignLeft);
    layout->addWidget(settingsBox);
    // The window's size follows the layout's size hint, so it grows and shrinks as the check-again
    // button is shown or hidden by refresh().
    layout->setSizeConstraint(QLayout::SetFixedSize);

    // clicked and activated fire only on the person's actions, not when refresh() calls
    // setChecked() or select(), so redrawing never feeds back into the controller.
    connect(toggle_, &QCheckBox::clicked, &controller_, &KeepAwakeController::setOn);
    connect(duration_, &QComboBox::activated, this,
            [this] { controller_.setDuration(durationOf(duration_)); });
    connect(recheck_, &QPushButton::clicked, &controller_, &KeepAwakeController::recheck);
    // valueChanged fires on every step of the spin box, so each intermediate value is saved and
    // reported; setValue() above ran before this connection, so construction reports nothing.
    connect(floor_, &QSpinBox::valueChanged, this, [this](int percent) {
        settings_.setBatteryFloorPercent(percent);
        controller_.settingsChanged();
    });
    connect(unplugged_, &QCheckBox::toggled, this, [this](bool on) {
        settings_.setSwitchOffWhenUnplugged(on);
        controller_.settingsChanged();
    });
    // The default duration is only stored; the controller is not told about it.
    connect(defaultDuration_, &QComboBox::activated, this,
            [this] { settings_.setDefaultDuration(durationOf(defaultDuration_)); });
    // toggled also fires on setChecked(), hence the signal blocker below when the box is reset.
    connect(startAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
        try {
            settings_.setStartAtLogin(on);
        } catch (const std::exception& error) {
            // After a failure the box is set back to what the file system shows, so it keeps
            // matching startAtLogin().
            QMessageBox::warning(this, windowTitle(), QString::fromUtf8(error.what()));
            const QSignalBlocker quiet(startAtLogin_);
            startAtLogin_->setChecked(settings_.startAtLogin());
        }
    });
    connect(&controller_, &KeepAwakeController::changed, this, &KeepAwakeWindow::refresh);
    refresh();
}

void KeepAwakeWindow::refresh() {
    // Rereads everything from the controller rather than tracking individual changes, so one
    // changed() signal covers every kind of update.
    state_->setText(controller_.statusLine());
    toggle_->setChecked(controller_.isOn());
    toggle_->setEnabled(controller_.canSwitch());
    duration_->setEnabled(controller_.canSwitch());
    select(duration_, controller_.duration());
    recheck_->setVisible(controller_.canRecheck());
    const QIcon icon = stateIcon(controller_);
    stateIcon_->setPixmap(icon.pixmap(32, 32));
    setWindowIcon(icon);
}

} // namespace zelvo::tray
