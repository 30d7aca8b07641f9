// SPDX-License-Identifier: MIT
// The CUT loader for GdkPixbuf (Eye of GNOME, gThumb, gdk-pixbuf-thumbnailer
// and every GdkPixbuf program). GdkPixbuf has no indexed images: the pixels
// come out RGB, in the colours of the palette file beside the image when the
// loader can know the image's name, grey (index i as level i) otherwise.
//
// A loader is given bytes, not a name. The one case where the name can be
// known for certain is a load from a FILE* (gdk_pixbuf_new_from_file): the
// descriptor's path from /proc/self/fd, kept only when it still names the
// very file open (same device and inode). Loads fed bytes (GdkPixbufLoader,
// as Eye of GNOME and the at-size loads use) are grey.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include "cut_desktop.h"
#include "format/cut_image.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t READ_CHUNK = 1 << 16;

void setError(GError** error, const std::string& text) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, text.c_str());
}

// The RGB pixbuf of a whole file's bytes, in the colours beside imagePath
// (grey when empty). Null, with error, for bytes that are not a CUT image.
GdkPixbuf* pixbufOf(const std::vector<uint8_t>& bytes, const std::string& imagePath,
                    GError** error) {
    CutPicture picture;
    std::string problem;
    if (!decodeCutPicture(bytes.data(), bytes.size(), picture, problem)) {
        setError(error, "not a whole CUT image: " + problem);
        return nullptr;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height);
    if (pixbuf == nullptr) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            "not enough memory for the image");
        return nullptr;
    }
    const CutColours colours = coloursBeside(imagePath);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const auto stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    for (size_t y = 0; y < picture.height; ++y) {
        const uint8_t* line = picture.pixels.data() + y * picture.width;
        guchar* out = pixels + y * stride;
        for (size_t x = 0; x < picture.width; ++x) {
            const PaletteColor c = colours.colors[line[x]];
            out[x * 3] = c.red;
            out[x * 3 + 1] = c.green;
            out[x * 3 + 2] = c.blue;
        }
    }
    gdk_pixbuf_set_option(pixbuf, "cut::colours", colours.fromFile ? "palette file" : "grey");
    gdk_pixbuf_set_option(pixbuf, "cut::palette", colours.note.c_str());
    return pixbuf;
}

// The name of the file open as fd, when the system can tell it for certain.
std::string nameOfOpenFile(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX];
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0 || path[0] != '/') {
        return {};
    }
    path[length] = '\0';
    struct stat open {};
    struct stat named {};
    if (fstat(fd, &open) != 0 || stat(path, &named) != 0 || open.st_dev != named.st_dev ||
        open.st_ino != named.st_ino) {
        return {};
    }
    return path;
}

// The bytes a decode needs: up to the longest file the header allows.
bool enough(const std::vector<uint8_t>& bytes) {
    CutHeader header{};
    return readCutImageHeader(bytes.data(), bytes.size(), &header) &&
           bytes.size() >= cutReadLimit(header);
}

GdkPixbuf* loadFile(FILE* file, GError** error) {
    std::vector<uint8_t> bytes;
    while (!enough(bytes)) {
        const size_t at = bytes.size();
        bytes.resize(at + READ_CHUNK);
        const size_t got = fread(bytes.data() + at, 1, READ_CHUNK, file);
        bytes.resize(at + got);
        if (got < READ_CHUNK) {
            break;
        }
    }
    if (ferror(file)) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                            "the file cannot be read");
        return nullptr;
    }
    return pixbufOf(bytes, nameOfOpenFile(fileno(file)), error);
}

struct Incremental {
    GdkPixbufModuleSizeFunc size;
    GdkPixbufModulePreparedFunc prepared;
    GdkPixbufModuleUpdatedFunc updated;
    gpointer user;
    std::vector<uint8_t> bytes;
};

gpointer beginLoad(GdkPixbufModuleSizeFunc size, GdkPixbufModulePreparedFunc prepared,
                   GdkPixbufModuleUpdatedFunc updated, gpointer user, GError**) {
    return new Incremental{size, prepared, updated, user, {}};
}

gboolean loadIncrement(gpointer context, const guchar* buffer, guint size, GError**) {
    auto* load = static_cast<Incremental*>(context);
    // What lies beyond the longest file the header allows is not kept.
    CutHeader header{};
    if (readCutImageHeader(load->bytes.data(), load->bytes.size(), &header)) {
        const uint64_t limit = cutReadLimit(header);
        const uint64_t room = limit > load->bytes.size() ? limit - load->bytes.size() : 0;
        size = static_cast<guint>(size < room ? size : room);
    }
    load->bytes.insert(load->bytes.end(), buffer, buffer + size);
    return TRUE;
}

gboolean stopLoad(gpointer context, GError** error) {
    auto* load = static_cast<Incremental*>(context);
    GdkPixbuf* pixbuf = pixbufOf(load->bytes, {}, error);
    const bool ok = pixbuf != nullptr;
    if (ok) {
        int width = gdk_pixbuf_get_width(pixbuf);
        int height = gdk_pixbuf_get_height(pixbuf);
        if (load->size != nullptr) {
            load->size(&width, &height, load->user);
        }
        if (load->prepared != nullptr) {
            load->prepared(pixbuf, nullptr, load->user);
        }
        if (load->updated != nullptr) {
            load->updated(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                          load->user);
        }
        g_object_unref(pixbuf);
    }
    delete load;
    return ok ? TRUE : FALSE;
}

} // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->load = loadFile;
    module->begin_load = beginLoad;
    module->stop_load = stopLoad;
    module->load_increment = loadIncrement;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    // CUT has no signature: GdkPixbuf finds this loader by the MIME type
    // the file's name gives (*.cut is image/x-cut), never by content.
    static GdkPixbufModulePattern signature[] = {{nullptr, nullptr, 0}};
    static gchar* mimeTypes[] = {const_cast<gchar*>("image/x-cut"), nullptr};
    static gchar* extensions[] = {const_cast<gchar*>("cut"), nullptr};
    info->name = const_cast<gchar*>("cut");
    info->signature = signature;
    info->description = const_cast<gchar*>("CUT image");
    info->mime_types = mimeTypes;
    info->extensions = extensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("MIT");
}
}
