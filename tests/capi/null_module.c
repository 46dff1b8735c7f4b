/* A module whose GetVM30 makes no object: vm30c must report it, not crash. */
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
void* GetVM30(uint8_t config, uint32_t app_handle, void* port) {
    (void)config;
    (void)app_handle;
    (void)port;
    return NULL;
}
