/*
 * Builds a row of drop-down pickers for a schedule and ties each one to a setter. A choice leaves
 * a picker as a list index, which its callback turns into an option's value; stored values come in
 * the other way through the index helpers, both in the constructor and in showValues. The
 * frequency and weekday pickers exist only when the constructor was asked for them, so their
 * pointers may stay null, while the hour and minute pickers are always made.
 */
#include "ui/preferences/SchedulePickerRow.h"

#include <QComboBox>
#include <QHBoxLayout>

#include "app/preferences/PreferencesModel.h"
#include "settings/Localization.h"
#include "ui/preferences/GlassControls.h"

namespace tandrel {

SchedulePickerRow::SchedulePickerRow(Binding binding, bool showDayPicker, bool showFrequency, bool isDisabled,
                                     QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    if (showFrequency) {
        std::vector<std::string> titles;
        // Titles are added in the order of kFrequencyOptions, so the index the picker reports can
        // be used on that table directly.
        for (const FrequencyOption& option : kFrequencyOptions) titles.push_back(localized(option.title));
        frequency_ = makeGlassPicker(titles, frequencyIndex(binding.frequency),
                                     [set = binding.setFrequency](std::size_t i) {
                                         // Calling an empty std::function throws, so with no
                                         // setter in the binding a choice writes nothing.
                                         if (set) set(kFrequencyOptions[i].seconds);
                                     },
                                     isDisabled);
        frequency_->setAccessibleName(QString::fromStdString(localized("Frequency")));
        layout->addWidget(frequency_);
    }
    if (showDayPicker) {
        std::vector<std::string> titles;
        for (const WeekdayOption& option : kWeekdayOptions) titles.emplace_back(option.title);
        day_ = makeGlassPicker(titles, weekdayIndex(binding.day),
                               [set = binding.setDay](std::size_t i) {
                                   if (set) set(kWeekdayOptions[i].value);
                               },
                               isDisabled);
        day_->setAccessibleName(QString::fromStdString(localized("Weekday")));
        layout->addWidget(day_);
    }
    std::vector<std::string> hours;
    for (int hour = 0; hour < 24; ++hour) hours.push_back(twoDigitText(hour));
    hour_ = makeGlassPicker(hours, hourIndex(binding.hour),
                            [set = binding.setHour](std::size_t i) {
                                // The hour list runs from 0 without gaps, so the index is the hour
                                // itself: the entry at index 9 writes 9.
                                if (set) set(std::int64_t(i));
                            },
                            isDisabled);
    hour_->setAccessibleName(QString::fromStdString(localized("Hour")));
    layout->addWidget(hour_);
    layout->addWidget(new TokenText(localized(":"), 13, QFont::Normal, TDPalette::Token::secondaryText));
    std::vector<std::string> minutes;
    for (std::int64_t minute : kMinuteOptions) minutes.push_back(twoDigitText(minute));
    minute_ = makeGlassPicker(minutes, minuteIndex(binding.minute),
                              [set = binding.setMinute](std::size_t i) {
                                  // Minutes come from a table of options, so the index has to be
                                  // looked up there and is not written as it is.
                                  if (set) set(kMinuteOptions[i]);
                              },
                              isDisabled);
    minute_->setAccessibleName(QString::fromStdString(localized("Minute")));
    layout->addWidget(minute_);
}

void SchedulePickerRow::showValues(double frequency, std::int64_t day, std::int64_t hour, std::int64_t minute) {
    if (frequency_) showPickerSelection(frequency_, frequencyIndex(frequency));
    if (day_) showPickerSelection(day_, weekdayIndex(day));
    showPickerSelection(hour_, hourIndex(hour));
    showPickerSelection(minute_, minuteIndex(minute));
}

}  // namespace tandrel
