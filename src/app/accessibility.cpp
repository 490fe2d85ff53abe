/*
 * Supplies Qt's accessibility layer with custom interfaces for a few of the program's objects.
 * install() registers interfaceFor, which Qt then calls with an object when it needs an interface
 * for it; the object's type decides which class below is built. The classes keep no copy of texts
 * or children: each query goes back to the live widget or notice, so answers follow its current
 * state.
 */
#include "app/accessibility.h"

#include "app/picture_box.h"
#include "app/status_row.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QWidget>

namespace app::accessibility {

namespace {

class WindowInReadingOrder : public QAccessibleWidget {
public:
    // The order is the window itself seen through its other base class, so the reference adds no
    // second object whose lifetime must be watched.
    WindowInReadingOrder(QWidget *window, const ReadingOrder &order)
        : QAccessibleWidget(window, QAccessible::Window), m_order(order)
    {
    }

    int childCount() const override { return int(m_order.accessibleChildren().size()); }

    QAccessibleInterface *child(int index) const override
    {
        // Fetched once per call, so the bounds check and the lookup use the same list; with three
        // children, index 3 gives null.
        const QList<QWidget *> children = m_order.accessibleChildren();
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children[index])
                                                      : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        // Must number children as child() does, from the same list; a widget left out of the order
        // gives -1.
        return child ? int(m_order.accessibleChildren().indexOf(qobject_cast<QWidget *>(child->object()))) : -1;
    }

private:
    const ReadingOrder &m_order;
};

// The picture's face is all it draws; its name says what a press does.
class PictureButton : public QAccessibleWidget {
public:
    explicit PictureButton(PictureBox *picture) : QAccessibleWidget(picture, QAccessible::Button) {}

    QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }

    void doAction(const QString &actionName) override
    {
        // The press is handled here; other names, such as the base class's focus action, go on to
        // Qt.
        if (actionName == pressAction())
            static_cast<PictureBox *>(widget())->click();
        else
            QAccessibleWidget::doAction(actionName);
    }
};

// Named and described by what the widget sets, nothing taken from its tool
// tip: the row's tip is the same full text as its description.
class OwnTexts : public QAccessibleWidget {
public:
    explicit OwnTexts(QWidget *widget) : QAccessibleWidget(widget, QAccessible::StaticText) {}

    QString text(QAccessible::Text kind) const override
    {
        // Qt's own version falls back to the tool tip when the description is empty; here an empty
        // description stays empty.
        switch (kind) {
        case QAccessible::Name:
            return widget()->accessibleName();
        case QAccessible::Description:
            return widget()->accessibleDescription();
        default:
            return QAccessibleWidget::text(kind);
        }
    }
};

// The status row's notice: no widget, never focused, not among the row's
// children (the row itself reads the verdict), shown when the news changes.
class Notice : public QAccessibleObject {
public:
    explicit Notice(VerdictNotice *notice) : QAccessibleObject(notice) {}

    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(object()->parent());
    }
    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name ? static_cast<VerdictNotice *>(object())->text() : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override { return {}; }
};

// Qt takes ownership of the interface returned. Null means the object is not handled here, and Qt
// goes on to its other factories.
QAccessibleInterface *interfaceFor(const QString &, QObject *object)
{
    if (auto *notice = qobject_cast<VerdictNotice *>(object))
        return new Notice(notice);
    if (auto *picture = qobject_cast<PictureBox *>(object))
        return new PictureButton(picture);
    if (auto *row = qobject_cast<StatusRow *>(object))
        return new OwnTexts(row);
    auto *window = qobject_cast<QWidget *>(object);
    // ReadingOrder is no QObject, so qobject_cast cannot find it; dynamic_cast crosses from one
    // base of the window to the other.
    if (const auto *order = dynamic_cast<const ReadingOrder *>(object); window && order)
        return new WindowInReadingOrder(window, *order);
    return nullptr;
}

} // namespace

void install()
{
    // A local static is initialised once, so later calls do not register the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(interfaceFor);
        return true;
    }();
    (void)installed;
}

} // namespace app::accessibility
