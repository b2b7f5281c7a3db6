// cardcfg.cpp - exports: the IC card and reader configuration
// (keys/cardcfg.h) and the StoreMedium code of a card type and reader.
//
// These exports answer with counts and flags rather than result codes:
// the lists give the highest identifier, the description the length of
// its "CSP lib" text, the add 1 or 0. A null pointer gives QNT_E_PARAM,
// except for the add, whose only failure answer is 0.
#include "api/guard.h"
#include "keys/cardcfg.h"
#include "keys/devices.h"
#include "qnt.h"

extern "C" {

QNT_EXPORT int QNT_PKI_GetICCardList(int filter, int *count, unsigned char *ids, char *names) {
    if (count == nullptr || ids == nullptr || names == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::ListCardTypes(filter, count, ids, names); });
}

QNT_EXPORT int QNT_PKI_GetCardReaderList(int *count, unsigned char *ids, char *names) {
    if (count == nullptr || ids == nullptr || names == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::ListCardReaders(count, ids, names); });
}

QNT_EXPORT int QNT_PKI_GetICCardDescription(int cardId, ICCardDescription *description) {
    if (description == nullptr) return QNT_E_PARAM;
    return qnt::api::Export([&] { return qnt::ReadCardDescription(cardId, description); });
}

QNT_EXPORT int QNT_PKI_AddICCard(int cardId, const char *cardName,
                                 const ICCardDescription *description, int readerCount,
                                 const unsigned char *readerIds, const char *readerNames) {
    if (cardName == nullptr || description == nullptr) return 0;
    return qnt::api::Export([&] {
        return qnt::AddCardType(cardId, cardName, *description, readerCount, readerIds,
                                readerNames)
                   ? 1
                   : 0;
    });
}

QNT_EXPORT int QNT_PKI_GetDeviceParam(short cardId, short readerId) {
    return qnt::api::Export([&] { return qnt::MediumCodeOf(cardId, readerId); });
}

}  // extern "C"
