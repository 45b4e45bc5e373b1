#include "preflight/OutputPlace.h"

#include "engine/PlatformFiles.h"

#include <cerrno>

#if JUCE_WINDOWS
 #include <windows.h>
 #include <vector>
#else
 #include <unistd.h>
#endif

#if JUCE_WINDOWS
namespace
{
/** Whether the volume that holds the path is mounted read-only (a write-protected card, a
    read-only share or image); false when that cannot be told. */
[[nodiscard]] bool onReadOnlyVolume (const juce::String& path)
{
    std::vector<wchar_t> root (static_cast<size_t> (path.length()) + 2);
    if (GetVolumePathNameW (path.toWideCharPointer(), root.data(), static_cast<DWORD> (root.size())) == 0)
        return false;
    DWORD flags = 0;
    if (GetVolumeInformationW (root.data(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) == 0)
        return false;
    return (flags & FILE_READ_ONLY_VOLUME) != 0;
}

/** Whether the folder's access list refuses this process's user the right to add a folder to it;
    false when that cannot be told (no access list to read, or no token to ask with). */
[[nodiscard]] bool folderCreationDenied (const juce::String& path)
{
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    GetFileSecurityW (path.toWideCharPointer(), parts, nullptr, 0, &needed);
    if (needed == 0)
        return false;
    std::vector<unsigned char> descriptor (needed);
    if (GetFileSecurityW (path.toWideCharPointer(), parts, descriptor.data(), needed, &needed) == 0)
        return false;

    // AccessCheck asks with an impersonation token: the process's own, duplicated.
    HANDLE processToken = nullptr;
    if (OpenProcessToken (GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &processToken) == 0)
        return false;
    HANDLE token = nullptr;
    const bool duplicated = DuplicateToken (processToken, SecurityImpersonation, &token) != 0;
    CloseHandle (processToken);
    if (! duplicated)
        return false;

    GENERIC_MAPPING mapping { FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS };
    DWORD wanted = FILE_ADD_SUBDIRECTORY;
    MapGenericMask (&wanted, &mapping);
    PRIVILEGE_SET privileges {};
    DWORD privilegesLength = sizeof (privileges);
    DWORD granted = 0;
    BOOL allowed = FALSE;
    const bool asked = AccessCheck (descriptor.data(), token, wanted, &mapping, &privileges, &privilegesLength, &granted,
                                    &allowed)
                       != 0;
    CloseHandle (token);
    return asked && allowed == FALSE;
}
} // namespace
#endif

juce::String outputPlaceProblem (const juce::File& folder)
{
#if JUCE_WINDOWS
    const auto path = folder.getFullPathName();
    if (onReadOnlyVolume (path))
        return systemErrorText (EROFS);
    if (folderCreationDenied (path))
        return systemErrorText (EACCES);
    return {};
#else
    // Unlike JUCE's hasWriteAccess, access() also answers for the superuser: a read-only mount
    // or an immutable folder refuses even root.
    if (::access (folder.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        return systemErrorText (errno);
    return {};
#endif
}
