// Known folders: ProgramFiles and ProgramData come from the environment variables of the same
// names, as on Windows, else /opt and /var/opt.
#pragma once

#include <win32/base.h>

// {905E63B6-C1BF-494E-B29C-65B732D3D21A}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramFiles = {
    0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62ab5d82, 0xfdc1, 0x4dc3, {0xa9, 0xdd, 0x07, 0x0d, 0x1d, 0x49, 0x5d, 0x97}};

// *ppszPath receives the folder (free it with CoTaskMemFree, also on failure). Another folder
// fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND); flags and token are not served (E_INVALIDARG).
WINBASEAPI HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR* ppszPath);

WINBASEAPI LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
WINBASEAPI void WINAPI CoTaskMemFree(LPVOID pv);
