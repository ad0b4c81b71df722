#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

class QComboBox;

namespace tandrel {

class TokenText;

// A schedule as a row of pop-up menus: frequency, weekday, hour ":" minute. Each menu shows the
// value it is given (no entry when the value is not one of its options) and writes the chosen
// option through its setter at once; nothing is checked across the four.
class SchedulePickerRow final : public QWidget {
    Q_OBJECT
public:
    struct Binding {
        double frequency = 3600;  // seconds between runs
        std::int64_t day = 2;     // 1 = Sunday ... 7 = Saturday
        std::int64_t hour = 9;
        std::int64_t minute = 0;
        std::function<void(double)> setFrequency;
        std::function<void(std::int64_t)> setDay;
        std::function<void(std::int64_t)> setHour;
        std::function<void(std::int64_t)> setMinute;
    };

    SchedulePickerRow(Binding binding, bool showDayPicker, bool showFrequency, bool isDisabled, QWidget* parent = nullptr);

    // Shows other values without writing them.
    void showValues(double frequency, std::int64_t day, std::int64_t hour, std::int64_t minute);

    QComboBox* frequencyPicker() const { return frequency_; }
    QComboBox* dayPicker() const { return day_; }
    QComboBox* hourPicker() const { return hour_; }
    QComboBox* minutePicker() const { return minute_; }

private:
    QComboBox* frequency_ = nullptr;
    QComboBox* day_ = nullptr;
    QComboBox* hour_ = nullptr;
    QComboBox* minute_ = nullptr;
};

}  // namespace tandrel
