// SPDX-License-Identifier: MIT
// The CUT plug-in for GIMP 2.10: opens a CUT file as an indexed image in the
// colours of its palette file (found from the file name GIMP passes, by the
// filter's rule), grey when there is none to read, and exports an indexed
// image as a CUT + PAL pair. Interactively, an RGB or grey image is first
// offered for conversion to 256 colours, as GIF export does.
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include "cut_desktop.h"

#include <string.h>
#include <string>
#include <vector>

namespace {

// query() registers the procedures under these names and run() picks its branch by comparing
// against them, so both must use the same constants.
constexpr const char* LOAD_PROC = "file-cut-load";
constexpr const char* SAVE_PROC = "file-cut-save";
constexpr const char* MIME_TYPE = "image/x-cut";

// GIMP's parameter structures take non-const gchar*. The cast only satisfies the type: what it
// returns is still a literal and must not be written to.
gchar* text(const char* literal) {
    return const_cast<gchar*>(literal);
}

// Tells GIMP which procedures exist. The order of the arguments here is the order of param[] in
// run(): the file name is param[1] when loading but param[3] when exporting, after the image and
// the drawable. Change both together.
void query() {
    static GimpParamDef loadArgs[] = {
        {GIMP_PDB_INT32, text("run-mode"),
         text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
        {GIMP_PDB_STRING, text("filename"), text("The name of the file to load")},
        {GIMP_PDB_STRING, text("raw-filename"), text("The name entered")},
    };
    static GimpParamDef loadReturn[] = {{GIMP_PDB_IMAGE, text("image"), text("Output image")}};
    static GimpParamDef saveArgs[] = {
        {GIMP_PDB_INT32, text("run-mode"),
         text("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
        {GIMP_PDB_IMAGE, text("image"), text("Input image")},
        {GIMP_PDB_DRAWABLE, text("drawable"), text("Drawable to export")},
        {GIMP_PDB_STRING, text("filename"), text("The name of the file to export the image in")},
        {GIMP_PDB_STRING, text("raw-filename"), text("The name entered")},
    };
    gimp_install_procedure(LOAD_PROC, "Loads CUT images with their .PAL palette files",
                           "Opens a CUT file as an indexed image in the colours of the palette "
                           "file beside it, grey (index i as level i) when there is none.",
                           "cutflt", "cutflt", "2026", "CUT image", nullptr, GIMP_PLUGIN,
                           G_N_ELEMENTS(loadArgs), G_N_ELEMENTS(loadReturn), loadArgs, loadReturn);
    // A handler is registered for a procedure GIMP already knows, so the install call has to come
    // first.
    gimp_register_file_handler_mime(LOAD_PROC, MIME_TYPE);
    gimp_register_load_handler(LOAD_PROC, "cut", "");
    // RGB and GRAY are listed although save() takes only indexed drawables: run() offers the
    // conversion first. A non-interactive call gets no such offer and fails with save()'s message.
    gimp_install_procedure(SAVE_PROC, "Exports indexed images as CUT + PAL",
                           "Writes the image as a CUT file and its colours as the .PAL palette "
                           "file beside it.",
                           "cutflt", "cutflt", "2026", "CUT image", "INDEXED, RGB, GRAY",
                           GIMP_PLUGIN, G_N_ELEMENTS(saveArgs), 0, saveArgs, nullptr);
    gimp_register_file_handler_mime(SAVE_PROC, MIME_TYPE);
    gimp_register_save_handler(SAVE_PROC, "cut", "");
}

// Returns the new image's ID, or -1 on failure. The GIMP image is created only once the whole file
// has been decoded, so a bad file leaves no half-made image to delete.
gint32 load(const std::string& path, std::string& error) {
    std::vector<uint8_t> bytes;
    CutPicture picture;
    if (!readCutFileAt(path, bytes, error) ||
        !decodeCutPicture(bytes.data(), bytes.size(), picture, error)) {
        return -1;
    }
    bytes = {};
    // Only now, for a whole image: GEGL's start-up alone takes hundreds of
    // megabytes.
    gegl_init(nullptr, nullptr);
    const CutColours colours = coloursBeside(path);
    const gint32 image = gimp_image_new(picture.width, picture.height, GIMP_INDEXED);
    gimp_image_set_filename(image, path.c_str());
    // Packed red, green, blue triples, as GIMP wants them: entry 2 fills bytes 6, 7 and 8.
    guchar colormap[PAL_ENTRY_COUNT * 3];
    for (int i = 0; i < PAL_ENTRY_COUNT; ++i) {
        colormap[i * 3] = colours.colors[i].red;
        colormap[i * 3 + 1] = colours.colors[i].green;
        colormap[i * 3 + 2] = colours.colors[i].blue;
    }
    gimp_image_set_colormap(image, colormap, PAL_ENTRY_COUNT);
    // An indexed layer without alpha holds one byte per pixel, the same layout as the decoded
    // picture, so the pixels need no repacking.
    const gint32 layer = gimp_layer_new(image, "Background", picture.width, picture.height,
                                        GIMP_INDEXED_IMAGE, 100, GIMP_LAYER_MODE_NORMAL);
    gimp_image_insert_layer(image, layer, -1, 0);
    GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
    const GeglRectangle all = {0, 0, picture.width, picture.height};
    // The null format means the layer's own, so the bytes go in as palette indices; naming an RGB
    // format would make GEGL convert them.
    gegl_buffer_set(buffer, &all, 0, nullptr, picture.pixels.data(), GEGL_AUTO_ROWSTRIDE);
    // Letting go of the buffer flushes what was written to it, so this has to happen before the
    // image is handed back.
    g_object_unref(buffer);
    // Where the colours came from, in the image's comment.
    GimpParasite* comment =
        gimp_parasite_new("gimp-comment", GIMP_PARASITE_PERSISTENT,
                          static_cast<guint32>(colours.note.size() + 1), colours.note.c_str());
    gimp_image_attach_parasite(image, comment);
    gimp_parasite_free(comment);
    // Missing colours are a notice, not a failure: the grey image is still returned.
    if (!colours.fromFile) {
        g_message("%s: %s", gimp_filename_to_utf8(path.c_str()), colours.note.c_str());
    }
    return image;
}

bool save(const std::string& path, gint32 image, gint32 drawable, std::string& error) {
    // This also turns away indexed drawables with alpha. They have two bytes per pixel, and the
    // buffer filled below has room for one.
    if (gimp_drawable_type(drawable) != GIMP_INDEXED_IMAGE) {
        error = "CUT holds indexed images without transparency: convert the image first "
                "(Image > Mode > Indexed, Layer > Transparency > Remove Alpha Channel)";
        return false;
    }
    const int width = gimp_drawable_width(drawable);
    const int height = gimp_drawable_height(drawable);
    if (!isSavableSize(width, height)) {
        error = "a CUT image cannot be " + std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    gegl_init(nullptr, nullptr);
    // Widened before multiplying, so that the product is not computed in int.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    GeglBuffer* buffer = gimp_drawable_get_buffer(drawable);
    const GeglRectangle all = {0, 0, width, height};
    // Reading in the drawable's own format at scale 1.0 gives the raw indices, unconverted.
    gegl_buffer_get(buffer, &all, 1.0, gimp_drawable_get_format(drawable), pixels.data(),
                    GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
    g_object_unref(buffer);
    // Zeroed first, because a colormap may be short: with 16 colours, entries 16 and up stay
    // black.
    PaletteColor colors[PAL_ENTRY_COUNT]{};
    gint count = 0;
    guchar* colormap = gimp_image_get_colormap(image, &count);
    for (int i = 0; i < count && i < PAL_ENTRY_COUNT; ++i) {
        colors[i] = {colormap[i * 3], colormap[i * 3 + 1], colormap[i * 3 + 2]};
    }
    g_free(colormap);
    std::vector<uint8_t> file;
    std::string written;
    // The palette first (refused when the image is named as its own palette
    // file): an image is never left without the colours it was written with.
    return encodeCutPicture(pixels.data(), static_cast<size_t>(width), static_cast<uint32_t>(width),
                            static_cast<uint32_t>(height), file, error) &&
           writePaletteBeside(path, colors, written, error) &&
           writeFileReplacing(path, file.data(), file.size(), error);
}

// GIMP calls this for both procedures. load() and save() report through their result and the error
// text; turning that into GIMP's status and return values happens only here.
void run(const gchar* name, gint, const GimpParam* param, gint* returnCount,
         GimpParam** returnValues) {
    // Static, because GIMP reads the values after run() has returned.
    static GimpParam values[2];
    *returnCount = 1;
    *returnValues = values;
    values[0].type = GIMP_PDB_STATUS;
    // Failure is the starting assumption, so a branch has to set success explicitly.
    values[0].data.d_status = GIMP_PDB_EXECUTION_ERROR;
    const auto mode = static_cast<GimpRunMode>(param[0].data.d_int32);
    std::string error;
    if (strcmp(name, LOAD_PROC) == 0) {
        const gint32 image = load(param[1].data.d_string, error);
        if (image != -1) {
            *returnCount = 2;
            values[0].data.d_status = GIMP_PDB_SUCCESS;
            values[1].type = GIMP_PDB_IMAGE;
            values[1].data.d_image = image;
        }
    } else if (strcmp(name, SAVE_PROC) == 0) {
        // Local copies, since gimp_export_image() may replace both IDs with those of a converted
        // duplicate.
        gint32 image = param[1].data.d_int32;
        gint32 drawable = param[2].data.d_int32;
        GimpExportReturn exported = GIMP_EXPORT_IGNORE;
        if (mode != GIMP_RUN_NONINTERACTIVE) {
            gimp_ui_init("file-cut", FALSE);
            exported = gimp_export_image(&image, &drawable, "CUT", GIMP_EXPORT_CAN_HANDLE_INDEXED);
        }
        // Cancelling is not an error: it returns the status alone, without a message.
        if (exported == GIMP_EXPORT_CANCEL) {
            values[0].data.d_status = GIMP_PDB_CANCEL;
            return;
        }
        if (save(param[3].data.d_string, image, drawable, error)) {
            values[0].data.d_status = GIMP_PDB_SUCCESS;
        }
        // The duplicate made for the export is ours to delete, whether or not save() succeeded.
        // Without a duplicate, image is still the user's own and must be left alone.
        if (exported == GIMP_EXPORT_EXPORT) {
            gimp_image_delete(image);
        }
    } else {
        values[0].data.d_status = GIMP_PDB_CALLING_ERROR;
        return;
    }
    if (values[0].data.d_status != GIMP_PDB_SUCCESS) {
        *returnCount = 2;
        values[1].type = GIMP_PDB_STRING;
        // Static for the same reason as values: GIMP reads the string through this pointer after
        // error is gone.
        static std::string message;
        message = error;
        values[1].data.d_string = const_cast<gchar*>(message.c_str());
    }
}

} // namespace

// MAIN() refers to this structure by name. The two null entries are the optional init and quit
// hooks.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, query, run};

MAIN()
