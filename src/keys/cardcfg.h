// cardcfg.h - the IC card and reader configuration.
//
// Which card types (IC cards, USB keys) and card readers exist, and which
// libraries drive them, lives in "SolvantaQNTConfig.ini" in the home (the
// layout is described in cardcfg.cpp). The key media code reads a card
// type's description from here to pick the libraries of a device; the
// card configuration exports are thin fronts over the same functions.
//
// Every function loads the file once; AddCardType writes it once,
// atomically. An unreadable file reads as empty.
#ifndef QNT_KEYS_CARDCFG_H
#define QNT_KEYS_CARDCFG_H

#include "qnt.h"

namespace qnt {

// ListCardTypes writes the configured card types 1 to "ICCardNums" (at
// most 255) that pass |filter| (1: "SaveCertEnabled" not 0, 2:
// "Algorithm" not 0, other values: all) into |ids| and |names| (slots of
// QNT_CARD_NAME_SLOT bytes, zero-filled) and their number into |*count|.
// Returns "ICCardNums" as read (at most three digits). The pointers must
// not be null; the caller provides room for "ICCardNums" entries.
int ListCardTypes(int filter, int *count, unsigned char *ids, char *names);

// ListCardReaders writes readers 1 to "CardReaderNums" (at most 255) with
// their names, as ListCardTypes does. Returns "CardReaderNums".
int ListCardReaders(int *count, unsigned char *ids, char *names);

// ReadCardDescription fills |*description| with the section of card type
// |cardId|: every field that is missing is zero, so a type that is not
// configured reads as all zero. Returns the length of its "CSP lib" text.
int ReadCardDescription(int cardId, ICCardDescription *description);

// AddCardType writes card type |cardId| (1-255) named |cardName| with
// |description| and |readerCount| (0-16) readers (|readerIds|, and
// |readerNames| in QNT_CARD_NAME_SLOT-byte slots; both may be null when
// there are none), and raises "ICCardNums" and "CardReaderNums" so that
// the new entries are listed. False, leaving the file untouched, for an
// argument out of range, a description text that fills its field, a file
// that exists but cannot be read, a failed write, or memory running out
// (no exception escapes).
bool AddCardType(int cardId, const char *cardName, const ICCardDescription &description,
                 int readerCount, const unsigned char *readerIds, const char *readerNames);

}  // namespace qnt

#endif  // QNT_KEYS_CARDCFG_H
