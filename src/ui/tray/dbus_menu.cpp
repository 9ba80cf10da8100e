/*
 * Answers a status area host's calls about the menu, working out the entries' properties from the
 * popover model at the moment of the call, so that the only value it keeps of its own is a
 * revision number. The layout and property calls all draw on propertiesOf(), while Event and
 * EventGroup meet in handleEvent(). When the model reports a device change, the revision rises and
 * LayoutUpdated prompts the host to fetch the layout again.
 */
#include "ui/tray/dbus_menu.h"

#include "ui/popover/popover_model.h"

namespace proctor {
namespace {

constexpr int kRoot = 0;
constexpr int kHeading = 1;
// The rows take ids 2 to 8, between the heading and the separator; ids run without a gap up to
// kCloseEntry, 10, which the loop in entries() and the range checks rely on.
constexpr int kFirstRow = 2;
constexpr int kSeparator = 9;

QVariantMap disabledLabel(const QString& text) {
  return {{QStringLiteral("label"), text}, {QStringLiteral("enabled"), false}};
}

// Only the names asked for, or all of them when none is named.
QVariantMap filtered(const QVariantMap& properties, const QStringList& names) {
  if (names.isEmpty()) {
    return properties;
  }
  QVariantMap result;
  for (const QString& name : names) {
    if (properties.contains(name)) {
      result.insert(name, properties.value(name));
    }
  }
  return result;
}

}  // namespace

DBusMenu::DBusMenu(PopoverModel& model) : m_model(model) {
  registerDBusTypes();
  connect(&model, &PopoverModel::deviceChanged, this, [this] {
    // Raised before the signal, so that a GetLayout call answering it returns the same number: 2
    // after the first change.
    ++m_revision;
    emit LayoutUpdated(m_revision, kRoot);
  });
}

QVariantMap DBusMenu::propertiesOf(int id) const {
  if (id == kRoot) {
    return {{QStringLiteral("children-display"), QStringLiteral("submenu")}};
  }
  if (id == kHeading) {
    return disabledLabel(PopoverModel::heading());
  }
  if (id >= kFirstRow && id < kSeparator) {
    // Id 2 is row 0 and id 8 is row 6, so detailRows() must hold at least seven rows.
    const auto row = m_model.detailRows()[static_cast<std::size_t>(id - kFirstRow)];
    // A menu draws mnemonics: an underscore in a device name stays an underscore.
    QString value = row.value;
    value.replace(QLatin1Char('_'), QStringLiteral("__"));
    return disabledLabel(row.label + QLatin1Char(' ') + value);
  }
  if (id == kSeparator) {
    return {{QStringLiteral("type"), QStringLiteral("separator")}};
  }
  if (id == kCloseEntry) {
    return {{QStringLiteral("label"), PopoverModel::closeLabel()}};
  }
  return {};
}

QList<DBusMenuLayout> DBusMenu::entries() const {
  QList<DBusMenuLayout> result;
  for (int id = kHeading; id <= kCloseEntry; ++id) {
    result.append(DBusMenuLayout{id, propertiesOf(id), {}});
  }
  return result;
}

DBusMenuLayout DBusMenu::root() const {
  return DBusMenuLayout{kRoot, propertiesOf(kRoot), entries()};
}

uint DBusMenu::GetLayout(int parentId,
                         int recursionDepth,
                         const QStringList& propertyNames,
                         DBusMenuLayout& layout) {
  if (parentId == kRoot) {
    layout = root();
    // Any other depth gets the whole tree, as the entries have no children of their own.
    if (recursionDepth == 0) {
      layout.children.clear();
    }
  } else if (parentId > kRoot && parentId <= kCloseEntry) {
    layout = DBusMenuLayout{parentId, propertiesOf(parentId), {}};
  } else {
    // An unknown id gets an empty layout, with id 0, rather than an error.
    layout = {};
  }
  // Every property goes along, also those not asked for: a host that asks for the types only
  // (GNOME Shell's) would otherwise show the entries without labels until it has asked again.
  static_cast<void>(propertyNames);
  return m_revision;
}

DBusMenuItemList DBusMenu::GetGroupProperties(const QList<int>& ids,
                                              const QStringList& propertyNames) {
  DBusMenuItemList result;
  for (int id : ids) {
    if (id >= kRoot && id <= kCloseEntry) {
      result.append(DBusMenuItem{id, filtered(propertiesOf(id), propertyNames)});
    }
  }
  return result;
}

QDBusVariant DBusMenu::GetProperty(int id, const QString& name) {
  return QDBusVariant(propertiesOf(id).value(name));
}

void DBusMenu::Event(int id,
                     const QString& eventId,
                     const QDBusVariant& /*data*/,
                     uint /*timestamp*/) {
  handleEvent(id, eventId);
}

QList<int> DBusMenu::EventGroup(const DBusMenuEventList& events) {
  QList<int> idErrors;
  for (const DBusMenuEvent& event : events) {
    // Only an unknown id is an error; a known entry with an event that does nothing counts as
    // handled.
    if (!handleEvent(event.id, event.eventId)) {
      idErrors.append(event.id);
    }
  }
  return idErrors;
}

bool DBusMenu::AboutToShow(int /*id*/) {
  // Nothing to refresh before showing: changes have already been announced through LayoutUpdated.
  return false;
}

QList<int> DBusMenu::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
  idErrors.clear();
  for (int id : ids) {
    if (id < kRoot || id > kCloseEntry) {
      idErrors.append(id);
    }
  }
  return {};
}

bool DBusMenu::handleEvent(int id, const QString& eventId) {
  if (id < kRoot || id > kCloseEntry) {
    return false;
  }
  if (id == kCloseEntry && eventId == QLatin1String("clicked")) {
    m_model.closeProctoring();
  }
  return true;
}

}  // namespace proctor
