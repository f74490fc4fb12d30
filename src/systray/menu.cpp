// The com.canonical.dbusmenu interface: the layout (the root, id 0, holding
// every entry), entry properties, and the events hosts send. Entries list
// only the properties that differ from their defaults. Every call is answered
// at once from the loop thread's model; a click is only queued here.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "systray/service.h"

namespace systray::detail {
namespace {

using Value = std::variant<bool, std::int32_t, std::string>;
using Property = std::pair<std::string, Value>;

// self is the pointer the menu object was registered with; it must be a Service, as the cast
// checks nothing.
Service& of(void* self) { return *static_cast<Service*>(self); }

// This is what tells a host that the root has children to show.
std::vector<Property> rootProperties() { return {{"children-display", std::string("submenu")}}; }

// Leaves out whatever equals the protocol's default. A plain enabled, visible entry yields its
// label alone; a hidden separator yields "type" and "visible", and its title and enabled state are
// ignored.
std::vector<Property> entryProperties(const MenuEntry& e) {
  std::vector<Property> out;
  if (e.kind == EntryKind::Separator) {
    out.emplace_back("type", std::string("separator"));
  } else {
    out.emplace_back("label", e.title);
    if (!e.tooltip.empty()) out.emplace_back("accessible-desc", e.tooltip);
    if (!e.enabled) out.emplace_back("enabled", false);
  }
  if (!e.visible) out.emplace_back("visible", false);
  if (e.kind == EntryKind::Check) {
    out.emplace_back("toggle-type", std::string("checkmark"));
    // Sent for an unchecked entry too: the default is -1, neither on nor off, so 0 has to be said.
    out.emplace_back("toggle-state", std::int32_t{e.checked ? 1 : 0});
  }
  return out;
}

// Every property a host may ask for by name, defaults included.
std::vector<Property> allProperties(const MenuEntry* e) {
  // These are the values a host assumes for a property that was left out of the layout.
  std::vector<Property> out = {{"type", std::string("standard")},
                               {"label", std::string()},
                               {"enabled", true},
                               {"visible", true},
                               {"icon-name", std::string()},
                               {"toggle-type", std::string()},
                               {"toggle-state", std::int32_t{-1}},
                               {"children-display", std::string()},
                               {"accessible-desc", std::string()}};
  // Puts the entry's own values over the defaults. The result of the search is used unchecked, so
  // each name that entryProperties or rootProperties can produce must stand in the list above; a
  // new property has to be added in both places.
  for (auto& [name, value] : e ? entryProperties(*e) : rootProperties())
    std::ranges::find(out, name, &Property::first)->second = value;
  return out;
}

// For "v" sd-bus wants the type of the content first, then the value. A boolean is read from the
// arguments as an int, hence the conversion.
int appendValue(sd_bus_message* m, const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return sd_bus_message_append(m, "v", "b", int{*b});
  if (auto* i = std::get_if<std::int32_t>(&v)) return sd_bus_message_append(m, "v", "i", *i);
  return sd_bus_message_append(m, "v", "s", std::get<std::string>(v).c_str());
}

// An empty list of names asks for all properties.
bool wanted(const std::vector<std::string>& names, const std::string& name) {
  return names.empty() || std::ranges::find(names, name) != names.end();
}

// Writes the a{sv} dictionary, keeping only the wanted names. With label and enabled in props and
// "label" and "icon-name" asked for, only label is written; a name that props lacks is no error.
// After a failure the remaining properties are passed over and the error is returned.
int appendProperties(sd_bus_message* m, const std::vector<Property>& props, const std::vector<std::string>& names) {
  int k = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [name, value] : props) {
    if (k < 0 || !wanted(names, name)) continue;
    k = sd_bus_message_open_container(m, 'e', "sv");
    if (k >= 0) k = sd_bus_message_append(m, "s", name.c_str());
    if (k >= 0) k = appendValue(m, value);
    if (k >= 0) k = sd_bus_message_close_container(m);
  }
  return k < 0 ? k : sd_bus_message_close_container(m);
}

// (ia{sv}av): an entry with its properties and, for the root, its children
// as variants, down to depth levels (-1: all).
int appendNode(sd_bus_message* m, const Model& model, const MenuEntry* e, int depth,
               const std::vector<std::string>& names) {
  // A null e stands for the root, which has no MenuEntry of its own and is written with id 0.
  int k = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (k >= 0) k = sd_bus_message_append(m, "i", e ? e->id : 0);
  if (k >= 0) k = appendProperties(m, e ? entryProperties(*e) : rootProperties(), names);
  // The array of children is written even when it stays empty, since the struct's type includes
  // it.
  if (k >= 0) k = sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children, so the recursion ends one level down. Depth 0 gives the root
  // alone, 1 the root and its entries; -1 does the same as 1, as the -2 passed on to an entry is
  // not looked at.
  if (!e && depth != 0) {
    for (const MenuEntry& child : model.entries) {
      // Each child is wrapped in a variant because a D-Bus type cannot contain itself.
      if (k >= 0) k = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (k >= 0) k = appendNode(m, model, &child, depth - 1, names);
      if (k >= 0) k = sd_bus_message_close_container(m);
    }
  }
  if (k >= 0) k = sd_bus_message_close_container(m);
  return k < 0 ? k : sd_bus_message_close_container(m);
}

// Reads an array of strings. The read gives 0 at the end of the array, which ends the loop without
// an error and lets the container be left. Each string is copied, as s points into the message.
int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int k = sd_bus_message_enter_container(m, 'a', "s");
  const char* s = nullptr;
  while (k >= 0 && (k = sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
  return k < 0 ? k : sd_bus_message_exit_container(m);
}

// Takes the whole array in one step. size counts bytes, so 12 bytes are 3 ids. The data belongs to
// the message and is copied out; an empty array leaves out as it was.
int readIds(sd_bus_message* m, std::vector<std::int32_t>& out) {
  const void* data = nullptr;
  size_t size = 0;
  int k = sd_bus_message_read_array(m, 'i', &data, &size);
  if (k >= 0 && size) {
    auto* ids = static_cast<const std::int32_t*>(data);
    out.assign(ids, ids + size / sizeof(std::int32_t));
  }
  return k;
}

// Id 0 is the root; nothing else outside the entries exists.
bool known(const Model& model, std::int32_t id) { return id == 0 || model.find(id); }

// Fills in the error and returns its negative code, so a handler can return this directly and
// sd-bus sends the error to the host.
int unknownId(sd_bus_error* error, std::int32_t id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "There is no menu entry %d.", int{id});
}

// Answers with the model's revision and the tree below parent. The model is read straight from the
// loop thread, so the two always belong together.
int getLayout(sd_bus_message* m, void* self, sd_bus_error* error) {
  std::int32_t parent = 0, depth = 0;
  std::vector<std::string> names;
  int k = sd_bus_message_read(m, "ii", &parent, &depth);
  if (k >= 0) k = readStrings(m, names);
  if (k < 0) return k;
  const Model& model = of(self).ModelState();
  if (!known(model, parent)) return unknownId(error, parent);
  sd_bus_message* raw = nullptr;
  if ((k = sd_bus_message_new_method_return(m, &raw)) < 0) return k;
  // Owns the reply from here on, so each return below releases it, whether it was sent or not.
  Message reply(raw);
  k = sd_bus_message_append(reply.get(), "u", model.revision);
  // Parent 0 becomes null, the root for appendNode. Any other parent was found to exist above, so
  // its look-up cannot give null and be taken for the root.
  if (k >= 0) k = appendNode(reply.get(), model, parent ? model.find(parent) : nullptr, depth, names);
  // With no bus named, sd-bus sends over the one the reply belongs to.
  return k < 0 ? k : sd_bus_send(nullptr, reply.get(), nullptr);
}

// The same properties as in the layout, but for a list of ids and without children. The answer
// keeps the order of the ids asked for.
int getGroupProperties(sd_bus_message* m, void* self, sd_bus_error*) {
  std::vector<std::int32_t> ids;
  std::vector<std::string> names;
  int k = readIds(m, ids);
  if (k >= 0) k = readStrings(m, names);
  if (k < 0) return k;
  const Model& model = of(self).ModelState();
  sd_bus_message* raw = nullptr;
  if ((k = sd_bus_message_new_method_return(m, &raw)) < 0) return k;
  Message reply(raw);
  k = sd_bus_message_open_container(reply.get(), 'a', "(ia{sv})");
  for (std::int32_t id : ids) {
    if (k < 0 || !known(model, id)) continue;  // unknown ids are left out
    // Null can only mean the root here, since unknown ids were passed over just before.
    const MenuEntry* e = id ? model.find(id) : nullptr;
    k = sd_bus_message_open_container(reply.get(), 'r', "ia{sv}");
    if (k >= 0) k = sd_bus_message_append(reply.get(), "i", id);
    if (k >= 0) k = appendProperties(reply.get(), e ? entryProperties(*e) : rootProperties(), names);
    if (k >= 0) k = sd_bus_message_close_container(reply.get());
  }
  if (k >= 0) k = sd_bus_message_close_container(reply.get());
  return k < 0 ? k : sd_bus_send(nullptr, reply.get(), nullptr);
}

// Looks in allProperties, so a property at its default has an answer too: "enabled" of an enabled
// entry gives true, although the layout leaves it out. Only a name outside that list is an error.
int getProperty(sd_bus_message* m, void* self, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* name = nullptr;
  if (int k = sd_bus_message_read(m, "is", &id, &name); k < 0) return k;
  const Model& model = of(self).ModelState();
  if (!known(model, id)) return unknownId(error, id);
  auto props = allProperties(id ? model.find(id) : nullptr);
  auto it = std::ranges::find(props, std::string(name), &Property::first);
  if (it == props.end())
    return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "Menu entries have no property %s.", name);
  sd_bus_message* raw = nullptr;
  int k = sd_bus_message_new_method_return(m, &raw);
  if (k < 0) return k;
  Message reply(raw);
  k = appendValue(reply.get(), it->second);
  return k < 0 ? k : sd_bus_send(nullptr, reply.get(), nullptr);
}

// One event's id and name, its data (any variant) and its time stamp.
int readEvent(sd_bus_message* m, std::int32_t& id, const char*& eventId) {
  std::uint32_t timestamp = 0;
  int k = sd_bus_message_read(m, "is", &id, &eventId);
  // The data and the time stamp are not used, but must be read past: in a group, the struct of one
  // event can be left only when all of it has been consumed. eventId points into the message and
  // is valid no longer than it.
  if (k >= 0) k = sd_bus_message_skip(m, "v");
  if (k >= 0) k = sd_bus_message_read(m, "u", &timestamp);
  return k;
}

// The root is accepted as well, as hosts also report events for the menu as a whole. The event is
// handed on before the empty reply goes out.
int event(sd_bus_message* m, void* self, sd_bus_error* error) {
  std::int32_t id = 0;
  const char* eventId = nullptr;
  if (int k = readEvent(m, id, eventId); k < 0) return k;
  if (!of(self).ModelState().find(id) && id != 0) return unknownId(error, id);
  of(self).HandleEvent(id, eventId);
  return sd_bus_reply_method_return(m, "");
}

// Handles the events in the order sent and answers with the ids that do not exist, instead of
// failing the call. With entries 1 and 2, events for 1, 99 and 2 hand on the first and the last
// and return 99.
int eventGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  std::vector<std::int32_t> notFound;
  int k = sd_bus_message_enter_container(m, 'a', "(isvu)");
  // Entering gives 0 when no event is left, which ends the loop with k at 0, not as a failure.
  while (k >= 0 && (k = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    std::int32_t id = 0;
    const char* eventId = nullptr;
    // The events before a malformed one have been handed on by then; the call itself still ends in
    // an error.
    if ((k = readEvent(m, id, eventId)) < 0) break;
    k = sd_bus_message_exit_container(m);
    if (known(of(self).ModelState(), id)) of(self).HandleEvent(id, eventId);
    else notFound.push_back(id);
  }
  if (k >= 0) k = sd_bus_message_exit_container(m);
  if (k < 0) return k;
  sd_bus_message* raw = nullptr;
  if ((k = sd_bus_message_new_method_return(m, &raw)) < 0) return k;
  Message reply(raw);
  // The length is in bytes, not in ids. When every id was known this appends an empty array.
  k = sd_bus_message_append_array(reply.get(), 'i', notFound.data(), notFound.size() * sizeof(std::int32_t));
  return k < 0 ? k : sd_bus_send(nullptr, reply.get(), nullptr);
}

// The callback is optional and runs only for the root, as the entries have no submenus. It runs
// before the reply, so the host waits for it and it must not block.
int aboutToShow(sd_bus_message* m, void* self, sd_bus_error* error) {
  std::int32_t id = 0;
  if (int k = sd_bus_message_read(m, "i", &id); k < 0) return k;
  if (!known(of(self).ModelState(), id)) return unknownId(error, id);
  if (id == 0 && of(self).CoreState().options.menuOpening) of(self).CoreState().options.menuOpening();
  // The host always has the current layout: nothing to fetch.
  return sd_bus_reply_method_return(m, "b", 0);
}

int aboutToShowGroup(sd_bus_message* m, void* self, sd_bus_error*) {
  std::vector<std::int32_t> ids, errors;
  if (int k = readIds(m, ids); k < 0) return k;
  for (std::int32_t id : ids)
    if (!known(of(self).ModelState(), id)) errors.push_back(id);
  // However often the root is listed, the callback runs once.
  bool root = std::find(ids.begin(), ids.end(), 0) != ids.end();
  if (root && of(self).CoreState().options.menuOpening) of(self).CoreState().options.menuOpening();
  sd_bus_message* raw = nullptr;
  int k = sd_bus_message_new_method_return(m, &raw);
  if (k < 0) return k;
  Message reply(raw);
  // The 0 is the number of elements: an empty first array, meaning that no menu needs to be
  // fetched again. The second array holds the unknown ids.
  k = sd_bus_message_append(reply.get(), "ai", 0);
  if (k >= 0) k = sd_bus_message_append_array(reply.get(), 'i', errors.data(), errors.size() * sizeof(std::int32_t));
  return k < 0 ? k : sd_bus_send(nullptr, reply.get(), nullptr);
}

int getVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  // 3: hosts use the *Group methods.
  return sd_bus_message_append(r, "u", 3u);
}
int getTextDirection(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "s", "ltr");
}
int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "s", "normal");
}
// An array of no strings; the 0 is its length.
int getIconThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "as", 0);
}

constexpr auto constant = SD_BUS_VTABLE_PROPERTY_CONST;
// Lets sd-bus run a method without first checking the caller's privileges.
constexpr auto open = SD_BUS_VTABLE_UNPRIVILEGED;

}  // namespace

// Builds the first argument of ItemsPropertiesUpdated. An id whose entry is gone is left out.
// Defaults matter here: when a hidden entry is shown again, entryProperties would say nothing of
// "visible" and the host would keep it hidden, whereas this sends true.
int appendUpdatedProperties(sd_bus_message* m, const Model& model, const std::vector<int>& ids) {
  int k = sd_bus_message_open_container(m, 'a', "(ia{sv})");
  for (int id : ids) {
    const MenuEntry* e = model.find(id);
    if (!e || k < 0) continue;
    // Named outright, defaults too, so the host needs no removed list.
    std::vector<Property> props = {{"visible", e->visible}};
    // A separator has neither label nor enabled state, just as in entryProperties.
    if (e->kind != EntryKind::Separator) {
      props.emplace_back("label", e->title);
      props.emplace_back("enabled", e->enabled);
    }
    if (e->kind == EntryKind::Check) props.emplace_back("toggle-state", std::int32_t{e->checked ? 1 : 0});
    k = sd_bus_message_open_container(m, 'r', "ia{sv}");
    if (k >= 0) k = sd_bus_message_append(m, "i", id);
    // The empty list of names lets all of props through.
    if (k >= 0) k = appendProperties(m, props, {});
    if (k >= 0) k = sd_bus_message_close_container(m);
  }
  return k < 0 ? k : sd_bus_message_close_container(m);
}

// sd-bus compares a call's arguments with the signature given here before it runs the handler, so
// the reads in a handler must follow that signature. The reply signature has to be kept in step
// with what the handler appends.
const sd_bus_vtable menuVtable[] = {SD_BUS_VTABLE_START(0),
                                    SD_BUS_PROPERTY("Version", "u", getVersion, 0, constant),
                                    SD_BUS_PROPERTY("TextDirection", "s", getTextDirection, 0, constant),
                                    SD_BUS_PROPERTY("Status", "s", getStatus, 0, constant),
                                    SD_BUS_PROPERTY("IconThemePath", "as", getIconThemePath, 0, constant),
                                    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", getLayout, open),
                                    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", getGroupProperties, open),
                                    SD_BUS_METHOD("GetProperty", "is", "v", getProperty, open),
                                    SD_BUS_METHOD("Event", "isvu", "", event, open),
                                    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", eventGroup, open),
                                    SD_BUS_METHOD("AboutToShow", "i", "b", aboutToShow, open),
                                    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", aboutToShowGroup, open),
                                    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
                                    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
                                    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
                                    SD_BUS_VTABLE_END};

}  // namespace systray::detail
