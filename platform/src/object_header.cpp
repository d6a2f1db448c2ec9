/*
 * Checks an NDIS object header against the expected values and reports a mismatch under the
 * caller's rule name.
 */
#include "internal.h"

namespace tavmodel::detail {

bool HeaderIs(const char* rule, const char* what, const NDIS_OBJECT_HEADER& h,
              UCHAR type, UCHAR revision, USHORT size) {
  // Exact match, not a minimum: a newer revision or larger size fails too.
  if (h.Type == type && h.Revision == revision && h.Size == size) return true;
  ReportBreach(rule,
               "%s: header is type 0x%02X revision %u size %u, expected "
               "0x%02X/%u/%u",
               what, h.Type, h.Revision, h.Size, type, revision, size);
  return false;
}

}  // namespace tavmodel::detail
