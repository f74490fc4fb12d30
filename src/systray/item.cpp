// The org.kde.StatusNotifierItem interface: the item's properties with the
// exact types hosts expect, and its click methods. The menu is the item's
// whole behaviour (ItemIsMenu), so clicks on the icon itself do nothing.
#include <string>

#include "systray/service.h"

namespace systray::detail {
namespace {

// The table below gives each property offset 0, so sd-bus hands the getters the very pointer the
// object was registered with. That pointer must be a Service, as the cast checks nothing.
Service& of(void* self) { return *static_cast<Service*>(self); }

// The string is copied into the reply, so value need only live until this returns. A negative
// result makes sd-bus answer the read with an error.
int getString(sd_bus_message* reply, const char* value) { return sd_bus_message_append(reply, "s", value); }

int getCategory(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return getString(r, "ApplicationStatus");
}
int getId(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* self, sd_bus_error*) {
  return getString(r, of(self).CoreState().options.id.c_str());
}
// Read from the model at each request, since the title can change while the item is shown; the id
// above comes from the fixed options.
int getTitle(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* self, sd_bus_error*) {
  return getString(r, of(self).ModelState().title.c_str());
}
int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  // Several hosts hide an item that is "Passive".
  return getString(r, "Active");
}
int getEmpty(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return getString(r, "");
}
// 0 names no window.
int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "i", 0);
}
// sd-bus takes a D-Bus boolean as an int, hence 1 and not true.
int getItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "b", 1);
}
int getMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return sd_bus_message_append(r, "o", menuPath);
}

// Writes the whole a(iiay) array. k holds the first failure, after which each later step is
// skipped and that error is returned. With no pixmaps the array is still opened and closed,
// because the property's type demands one even when it is empty.
int appendPixmaps(sd_bus_message* r, const std::vector<Pixmap>& pixmaps) {
  int k = sd_bus_message_open_container(r, 'a', "(iiay)");
  for (const Pixmap& p : pixmaps) {
    if (k >= 0) k = sd_bus_message_open_container(r, 'r', "iiay");
    if (k >= 0) k = sd_bus_message_append(r, "ii", p.width, p.height);
    // The length is in bytes: at four bytes a pixel, a 22 by 22 icon has 22 * 22 * 4 = 1936.
    if (k >= 0) k = sd_bus_message_append_array(r, 'y', p.argb.data(), p.argb.size());
    if (k >= 0) k = sd_bus_message_close_container(r);
  }
  return k < 0 ? k : sd_bus_message_close_container(r);
}

// Empty when the icon has no theme name, which leaves hosts the pixmaps.
int getIconName(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* self, sd_bus_error*) {
  return getString(r, of(self).ModelState().iconName.c_str());
}
int getIconThemePath(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* self, sd_bus_error*) {
  return getString(r, of(self).CoreState().options.iconThemePath.c_str());
}

int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* self, sd_bus_error*) {
  return appendPixmaps(r, of(self).ModelState().icon);
}
int getNoPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void*, sd_bus_error*) {
  return appendPixmaps(r, {});
}

int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* r, void* self, sd_bus_error*) {
  // (icon name, icon pixmaps, title, text): hosts show the title, the text
  // beneath it when there is one.
  int k = sd_bus_message_open_container(r, 'r', "sa(iiay)ss");
  // The icon name and the pixmaps are empty, but must be written: the struct can be closed only
  // once all four fields are in, in this order.
  if (k >= 0) k = sd_bus_message_append(r, "s", "");
  if (k >= 0) k = appendPixmaps(r, {});
  if (k >= 0) k = sd_bus_message_append(r, "ss", of(self).ModelState().tooltip.c_str(), "");
  return k < 0 ? k : sd_bus_message_close_container(r);
}

// Answers without reading the arguments, so the host's call succeeds and nothing happens.
int replyEmpty(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Setting the error also yields the negative code to return, and sd-bus sends the error as the
// reply.
int activate(sd_bus_message*, void*, sd_bus_error* error) {
  // KDE opens the menu when Activate fails; the others open it themselves.
  return sd_bus_error_set(error, SD_BUS_ERROR_NOT_SUPPORTED, "The item is a menu.");
}

// Tells hosts that the value stays the same as long as the object exists, so they may cache it. It
// must not be put on a property read from the model.
constexpr auto constant = SD_BUS_VTABLE_PROPERTY_CONST;

}  // namespace

// Each type string must match what its getter appends. Properties with flags 0 can change, and
// hosts learn of it through the New... signals. Without the UNPRIVILEGED flag sd-bus would check
// the caller's privileges before running a method.
const sd_bus_vtable itemVtable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("Category", "s", getCategory, 0, constant),
    SD_BUS_PROPERTY("Id", "s", getId, 0, constant), SD_BUS_PROPERTY("Title", "s", getTitle, 0, 0),
    SD_BUS_PROPERTY("Status", "s", getStatus, 0, constant), SD_BUS_PROPERTY("WindowId", "i", getWindowId, 0, constant),
    // Hosts that theme their icons draw IconName, the others the pixmaps;
    // both change together and are announced by NewIcon.
    SD_BUS_PROPERTY("IconName", "s", getIconName, 0, 0),
    SD_BUS_PROPERTY("IconThemePath", "s", getIconThemePath, 0, constant),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", getIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", getEmpty, 0, constant),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", getNoPixmap, 0, constant),
    SD_BUS_PROPERTY("AttentionIconName", "s", getEmpty, 0, constant),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", getNoPixmap, 0, constant),
    SD_BUS_PROPERTY("AttentionMovieName", "s", getEmpty, 0, constant),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", getToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", getItemIsMenu, 0, constant), SD_BUS_PROPERTY("Menu", "o", getMenu, 0, constant),
    SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", replyEmpty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", replyEmpty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", replyEmpty, SD_BUS_VTABLE_UNPRIVILEGED), SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0), SD_BUS_SIGNAL("NewAttentionIcon", "", 0), SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0), SD_BUS_SIGNAL("NewStatus", "s", 0), SD_BUS_VTABLE_END};

}  // namespace systray::detail
