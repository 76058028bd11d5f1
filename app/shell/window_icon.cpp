/*
 * Loads the embedded SVG through GdkPixbufLoader, logs a warning on each failure path, and keeps
 * the outcome in a function-local static, so a null result is remembered too and not tried again.
 */
#include "app/shell/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/shell/assets.hpp"
#include "sonvex-log/log.hpp"

namespace sonvex::shell {
namespace {

constexpr int kIconSize = 128;

GdkPixbuf* draw() {
  auto asset = find_asset("sonvex.svg");
  if (!asset) {
    sonvex_log::get("sonvex::app")->warn("window icon: sonvex.svg is not embedded");
    return nullptr;
  }
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
  if (!loader) {
    sonvex_log::get("sonvex::app")
        ->warn("window icon: {}", error ? error->message : "no SVG loader");
    if (error) g_error_free(error);
    return nullptr;
  }
  // Must come before the first write, because the loader fixes its output size while it reads the
  // image.
  gdk_pixbuf_loader_set_size(loader, kIconSize, kIconSize);
  GdkPixbuf* icon = nullptr;
  if (gdk_pixbuf_loader_write(loader, asset->bytes.data(), asset->bytes.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    // The loader owns the pixbuf it returns, so an extra reference keeps the image alive past the
    // unref below.
    if (GdkPixbuf* drawn = gdk_pixbuf_loader_get_pixbuf(loader))
      icon = GDK_PIXBUF(g_object_ref(drawn));
  } else {
    // Reached when the write or the close failed. The error argument is null so that the first
    // failure stays in error for the warning.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (error) {
    sonvex_log::get("sonvex::app")->warn("window icon: {}", error->message);
    g_error_free(error);
  }
  g_object_unref(loader);
  return icon;
}

}  // namespace

GdkPixbuf* window_icon() {
  static GdkPixbuf* const icon = draw();
  return icon;
}

}  // namespace sonvex::shell
