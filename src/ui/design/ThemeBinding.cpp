/*
 * Keeps colour setters attached to widgets and runs them again when the theme changes. A bound
 * widget has one ThemeBinding child with a slot for each kind of setter; the bind functions find
 * or create that child, store the setter and run it at once. Later runs come from the widget's own
 * palette and style events, or from reapplyThemeBindings, which walks the set of live bindings.
 */
#include "ui/design/ThemeBinding.h"

#include <array>
#include <unordered_set>
#include <vector>

#include <QEvent>
#include <QPalette>
#include <QWidget>

namespace tandrel {

namespace {

// Unscoped, so that a kind can index appliers_ directly and kindCount can give its size.
enum Kind { text, window, sheet, drawing, kindCount };

class ThemeBinding;

// Every binding alive, touched only on the main thread.
std::unordered_set<ThemeBinding*>& liveBindings() {
    static std::unordered_set<ThemeBinding*> bindings;
    return bindings;
}

// Lives as a child of its widget and watches the widget's palette events.
class ThemeBinding final : public QObject {
public:
    // The widget is the QObject parent, so it deletes the binding with itself, and the destructor
    // then takes the binding out of the live set.
    explicit ThemeBinding(QWidget* widget) : QObject(widget), widget_(widget) {
        widget->installEventFilter(this);
        liveBindings().insert(this);
    }

    ~ThemeBinding() override { liveBindings().erase(this); }

    void reapplyAll() {
        for (int kind = 0; kind < kindCount; ++kind) reapply(Kind(kind));
    }

    static ThemeBinding& of(QWidget* widget) {
        // dynamic_cast, because the class has no Q_OBJECT macro and qobject_cast needs one.
        for (QObject* child : widget->children())
            if (auto* binding = dynamic_cast<ThemeBinding*>(child)) return *binding;
        return *new ThemeBinding(widget);
    }

    void bind(Kind kind, std::function<void(QWidget*)> apply) {
        appliers_[kind] = std::move(apply);
        reapply(kind);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // applying_ breaks a loop: a setter that changes the palette or style sheet sends the
        // widget another change event, which would come straight back here.
        if (watched == widget_ && !applying_ &&
            (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange ||
             event->type() == QEvent::StyleChange)) {
            reapplyAll();
        }
        return false;
    }

private:
    void reapply(Kind kind) {
        // A kind that was never bound holds an empty function, and calling that would throw.
        if (!appliers_[kind]) return;
        applying_ = true;
        appliers_[kind](widget_);
        applying_ = false;
    }

    QWidget* widget_;
    std::array<std::function<void(QWidget*)>, kindCount> appliers_;
    bool applying_ = false;
};

// Sets the roles in every colour group; the widget is left alone when nothing changes.
void setRoles(QWidget* widget, std::initializer_list<QPalette::ColorRole> roles, const QColor& colour) {
    QPalette palette = widget->palette();
    for (QPalette::ColorRole role : roles) palette.setColor(role, colour);
    widget->setPalette(palette);
}

}  // namespace

void reapplyThemeBindings() {
    // A copy: applying a colour may build or drop widgets.
    const std::vector<ThemeBinding*> bindings(liveBindings().begin(), liveBindings().end());
    // The binding of a dropped widget has left the live set but is still in the copy, so the
    // pointer is looked up before it is followed.
    for (ThemeBinding* binding : bindings)
        if (liveBindings().contains(binding)) binding->reapplyAll();
}

QColor tokenColour(TDPalette::Token token, double opacity) {
    QColor colour = TDPalette::color(token);
    // Multiplied, not replaced: a token with opacity 0.55 read at 0.5 gives 0.275.
    colour.setAlphaF(float(colour.alphaF() * opacity));
    return colour;
}

ThemeColour::ThemeColour(TDPalette::Token token, double opacity)
    : resolve_([token, opacity] { return tokenColour(token, opacity); }) {}

ThemeColour::ThemeColour(const QColor& fixed) : resolve_([fixed] { return fixed; }) {}

ThemeColour::ThemeColour(Qt::GlobalColor fixed) : ThemeColour(QColor(fixed)) {}

ThemeColour::ThemeColour(std::function<QColor()> resolve) : resolve_(std::move(resolve)) {}

void bindTextColour(QWidget* widget, ThemeColour colour) {
    ThemeBinding::of(widget).bind(text, [colour = std::move(colour)](QWidget* target) {
        setRoles(target, {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}, colour.resolve());
    });
}

void bindWindowColour(QWidget* widget, ThemeColour colour) {
    ThemeBinding::of(widget).bind(window, [colour = std::move(colour)](QWidget* target) {
        setRoles(target, {QPalette::Window}, colour.resolve());
    });
}

void bindStyleSheet(QWidget* widget, std::function<QString()> sheet) {
    // Kind:: is needed because the parameter `sheet` hides the enumerator of the same name.
    ThemeBinding::of(widget).bind(Kind::sheet, [sheet = std::move(sheet)](QWidget* target) {
        const QString wanted = sheet();
        // Setting a sheet makes Qt style the widget again, so an equal one is skipped.
        if (target->styleSheet() != wanted) target->setStyleSheet(wanted);
    });
}

void bindThemeDrawing(QWidget* widget, std::function<void(QWidget*)> draw) {
    ThemeBinding::of(widget).bind(drawing, std::move(draw));
}

}  // namespace tandrel
