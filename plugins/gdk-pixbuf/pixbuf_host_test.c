/* SPDX-License-Identifier: MIT */
/* A GdkPixbuf program for the loader's tests: what the library does with CUT
 * files through the module cache GDK_PIXBUF_MODULE_FILE names.
 *
 *   cut_pixbuf_test formats           the formats and MIME types GdkPixbuf knows
 *   cut_pixbuf_test file FILE         gdk_pixbuf_new_from_file
 *   cut_pixbuf_test stream FILE N     a GdkPixbufLoader for image/x-cut fed N bytes at a time
 *
 * The dump: "format F", "size W H", "option KEY: VALUE" lines, then "rgb" and
 * the pixels as RRGGBB words. A failure prints "error TEXT" and exits 1. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char* text) {
    printf("error %s\n", text);
    return 1;
}

static void dump(GdkPixbuf* pixbuf, const char* format) {
    int width = gdk_pixbuf_get_width(pixbuf);
    int height = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    const char* keys[] = {"cut::colours", "cut::palette"};
    printf("format %s\nsize %d %d\n", format, width, height);
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        const gchar* value = gdk_pixbuf_get_option(pixbuf, keys[i]);
        if (value != NULL) {
            printf("option %s: %s\n", keys[i], value);
        }
    }
    printf("rgb");
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            printf(" %02x%02x%02x", p[0], p[1], p[2]);
        }
    }
    printf("\n");
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "formats") == 0) {
        GSList* formats = gdk_pixbuf_get_formats();
        for (GSList* each = formats; each != NULL; each = each->next) {
            gchar* name = gdk_pixbuf_format_get_name(each->data);
            gchar** types = gdk_pixbuf_format_get_mime_types(each->data);
            for (gchar** type = types; *type != NULL; ++type) {
                printf("format %s %s\n", name, *type);
            }
            g_strfreev(types);
            g_free(name);
        }
        g_slist_free(formats);
        return 0;
    }
    GError* error = NULL;
    if (argc == 3 && strcmp(argv[1], "file") == 0) {
        GdkPixbufFormat* format = gdk_pixbuf_get_file_info(argv[2], NULL, NULL);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(argv[2], &error);
        if (pixbuf == NULL) {
            return fail(error->message);
        }
        gchar* name = format != NULL ? gdk_pixbuf_format_get_name(format) : g_strdup("?");
        dump(pixbuf, name);
        g_free(name);
        g_object_unref(pixbuf);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "stream") == 0) {
        gchar* bytes = NULL;
        gsize size = 0;
        if (!g_file_get_contents(argv[2], &bytes, &size, &error)) {
            return fail(error->message);
        }
        gsize chunk = (gsize)strtoul(argv[3], NULL, 10);
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("image/x-cut", &error);
        if (loader == NULL) {
            return fail(error->message);
        }
        gboolean ok = TRUE;
        for (gsize at = 0; ok && at < size; at += chunk) {
            ok = gdk_pixbuf_loader_write(loader, (const guchar*)bytes + at,
                                         size - at < chunk ? size - at : chunk, &error);
        }
        ok = gdk_pixbuf_loader_close(loader, ok ? &error : NULL) && ok;
        if (!ok) {
            return fail(error != NULL ? error->message : "no image");
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf == NULL) {
            return fail("no image");
        }
        dump(pixbuf, "cut");
        g_object_unref(loader);
        g_free(bytes);
        return 0;
    }
    fprintf(stderr, "usage: see the comment at the top of pixbuf_host_test.c\n");
    return 2;
}
