// The identifier this miniport presents to velkcr in its register and
// deregister requests; velkcr accepts only the client it was built for.
#include "driver/lowerlink/lowerlink.h"

const GUID TAVONDIS_ClientGuid = {
    0x6B1C3F0A,
    0x52D4,
    0x4E8E,
    {0x9A, 0x1F, 0x3C, 0x77, 0x20, 0xB5, 0x4D, 0x19}};
