// The walk hands The Sleuth Kit its own image of the copy (copy_image.h) and never asks the
// library to open an image file, so the openers of the formats it does not read (EnCase, AFF,
// VMDK, VHD) are left out of the walk program: linked statically, the library then needs neither
// libewf, libvmdk and libvhdi nor afflib and, through it, curl, GnuTLS and Kerberos, and a walk
// starts in a fifth of the processor time (8 ms instead of 40 ms, loading 7 shared libraries
// instead of 45). These stand in for those openers, with the library's own signatures, and
// refuse. Should a later library call another opener, the walk program no longer links: nothing
// is left out silently.

#include <tsk/libtsk.h>

namespace {

TSK_IMG_INFO* refuse(const char* format)
{
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_UNSUPTYPE);
    tsk_error_set_errstr("%s images are not read by Ombrix's walk", format);
    return nullptr;
}

} // namespace

extern "C" {

TSK_IMG_INFO* aff_open(const TSK_TCHAR* const[], unsigned int)
{
    return refuse("AFF");
}

TSK_IMG_INFO* ewf_open(int, const TSK_TCHAR* const[], unsigned int)
{
    return refuse("EnCase");
}

TSK_IMG_INFO* vmdk_open(int, const TSK_TCHAR* const[], unsigned int)
{
    return refuse("VMDK");
}

TSK_IMG_INFO* vhdi_open(int, const TSK_TCHAR* const[], unsigned int)
{
    return refuse("VHD");
}
}
