// Plugins for the formats whose codec libraries are not part of the Windows build. A format's id is
// its position in the registration list, so each still registers a name (keeping FIF_PNG and the
// other ids what FreeImage.h says) but offers no way to identify, load or save an image.
#include "FreeImage.h"
#include "Plugin.h"

#define KP_ABSENT_PLUGIN(init, name, text, ext)                                     \
  static const char *DLL_CALLCONV init##_format() { return name; }                \
  static const char *DLL_CALLCONV init##_description() { return text; }           \
  static const char *DLL_CALLCONV init##_extension() { return ext; }              \
  void DLL_CALLCONV init(Plugin *plugin, int) {                                    \
    plugin->format_proc = init##_format;                                           \
    plugin->description_proc = init##_description;                                 \
    plugin->extension_proc = init##_extension;                                     \
  }

KP_ABSENT_PLUGIN(InitJPEG, "JPEG", "JPEG (not in this build)", "jpg,jif,jpeg,jpe")
KP_ABSENT_PLUGIN(InitJNG, "JNG", "JPEG Network Graphics (not in this build)", "jng")
KP_ABSENT_PLUGIN(InitMNG, "MNG", "Multiple-image Network Graphics (not in this build)", "mng")
KP_ABSENT_PLUGIN(InitTIFF, "TIFF", "Tagged Image File Format (not in this build)", "tif,tiff")
KP_ABSENT_PLUGIN(InitG3, "G3", "Raw fax format CCITT G.3 (not in this build)", "g3")
KP_ABSENT_PLUGIN(InitEXR, "EXR", "ILM OpenEXR (not in this build)", "exr")
KP_ABSENT_PLUGIN(InitJ2K, "J2K", "JPEG-2000 codestream (not in this build)", "j2k,j2c")
KP_ABSENT_PLUGIN(InitJP2, "JP2", "JPEG-2000 File Format (not in this build)", "jp2")
KP_ABSENT_PLUGIN(InitRAW, "RAW", "RAW camera image (not in this build)", "3fr,arw,cr2,crw,dng,nef,raw")
KP_ABSENT_PLUGIN(InitWEBP, "WebP", "Google WebP image format (not in this build)", "webp")
KP_ABSENT_PLUGIN(InitJXR, "JPEG-XR", "JPEG XR image format (not in this build)", "jxr,wdp,hdp")

// FreeImage initialises itself only as a shared library (DllMain, or a constructor on Linux); the
// static library would leave every plugin unregistered until the program called
// FreeImage_Initialise. This file is always linked (the plugin table refers to it), so the
// static library starts up the way the shared one does.
__attribute__((constructor)) static void kp_freeimage_start() { FreeImage_Initialise(FALSE); }
__attribute__((destructor)) static void kp_freeimage_stop() { FreeImage_DeInitialise(); }
