/* base64.h - base64 codecs of the encodings layer.
 *
 * Two codecs over the standard alphabet
 * "A-Z a-z 0-9 + /" with "=" padding:
 *
 *  - the PEM text codec (pem_text_encode / pem_text_decode): one unbroken
 *    line of base64, no header, footer or line breaks; strict on decode.
 *    Every certificate, key and CRL text of the library has this form.
 *  - the armour codec (base64_encode / base64_decode): base64 in lines of
 *    64 characters, each ending in CR LF, between caller-given header and
 *    footer lines; the decoder finds the armour by its dashes and skips
 *    anything that is not a base64 character.
 *
 * Internal C-compatible functions (not exported from the shared library).
 * Lengths are unsigned 32-bit. No function reads past the length it is
 * given or writes past the buffer sizes stated here. A data pointer may be
 * null only when its length (or the size derived from it) is 0; any other
 * null pointer is a failure.
 */
#ifndef QNT_ASN1_BASE64_H
#define QNT_ASN1_BASE64_H

#ifdef __cplusplus
extern "C" {
#endif

/* PemTextResult: the results of the PEM text codec. */
#ifdef __cplusplus
typedef enum PemTextResult : int {
#else
typedef enum PemTextResult {
#endif
    QNT_PEM_TEXT_OK = 0,
    QNT_PEM_TEXT_FAILED = -1
} PemTextResult;

/* Base64Result: the results of the armour codec (failures are logged). */
#ifdef __cplusplus
typedef enum Base64Result : int {
#else
typedef enum Base64Result {
#endif
    QNT_BASE64_OK = 0,
    QNT_BASE64_FAILED = 1
} Base64Result;

/* pem_text_encode writes the base64 text of |bytes[0..byte_count)| to
 * |text| and sets |*text_length| to the number of characters written,
 * 4 * ceil(byte_count / 3). No terminating zero is written; callers place
 * it at the returned length. |text| needs 4 * ceil(byte_count / 3) bytes.
 * A byte count of 0 sets the length to 0 and writes nothing.
 *
 * Returns QNT_PEM_TEXT_OK (0). Returns QNT_PEM_TEXT_FAILED (-1), touching
 * nothing, when a needed pointer is null or when the text length would not
 * fit in 32 bits (byte_count > 3221225469). */
PemTextResult pem_text_encode(char *text, unsigned int *text_length,
                              const unsigned char *bytes,
                              unsigned int byte_count);

/* pem_text_decode decodes the one-line base64 text |text[0..text_length)|
 * into |bytes| and sets |*byte_count|. |bytes| needs
 * 3 * ceil(text_length / 4) bytes. The text must have a length that is a
 * multiple of 4 and hold only alphabet characters, except that the last
 * group may end in "=" or "=="; whitespace and line breaks are errors.
 * A text length of 0 gives a byte count of 0.
 *
 * Returns QNT_PEM_TEXT_OK (0) on success and QNT_PEM_TEXT_FAILED (-1) on
 * any failure (bad length, bad character, misplaced "=", null pointer). On
 * failure |*byte_count| is unchanged and |bytes| may hold part of the
 * output, which must not be used. */
PemTextResult pem_text_decode(unsigned char *bytes, unsigned int *byte_count,
                              const char *text, unsigned int text_length);

/* base64_encode writes |header| + CR LF (when the header is not empty), the
 * base64 text of |bytes[0..byte_count)| in lines of 64 characters each
 * followed by CR LF (the last line may be shorter; no line at all for 0
 * bytes), then |footer| + CR LF (when not empty), then a terminating zero.
 * |*text_length| receives the number of characters before the zero.
 * |header| and |footer| are zero-terminated whole lines, written as given.
 *
 * |text| needs strlen(header) + 2 + 4 * ceil(byte_count / 3)
 *   + 2 * ceil(4 * ceil(byte_count / 3) / 64) + strlen(footer) + 2 + 1 bytes.
 *
 * Resets the error log on entry. Returns QNT_BASE64_OK (0) on success,
 * QNT_BASE64_FAILED (1) on failure: a null pointer, or an output too long
 * to count in 32 bits (log entry 154/1). */
Base64Result base64_encode(const unsigned char *bytes, unsigned int byte_count,
                           char *text, unsigned int *text_length,
                           const char *header, const char *footer);

/* base64_decode reads armoured or bare base64 from |text[0..text_length)|
 * into |bytes| and sets |*byte_count|. |bytes| needs
 * 3 * ceil(text_length / 4) bytes.
 *
 * With a "-" in the text, the body lies between the header line's closing
 * dashes and the footer's first dash; the labels are not examined. Without
 * one the whole text is the body. Characters of the body other than the
 * alphabet and "=" (line breaks, blanks, ...) are skipped. Decoding stops
 * after the first group of four that holds padding; one to three characters
 * left over after the last whole group are ignored.
 *
 * Resets the error log on entry. Returns QNT_BASE64_OK (0) on success and
 * QNT_BASE64_FAILED (1) on failure, leaving |*byte_count| unchanged and
 * logging under function number 155:
 *   1 "base64_decode"          a null pointer
 *   2 "not find second ----- " no closing dashes after the header's
 *   3 "not find three ----- "  no footer dashes after the header line
 *   4 "padding error"          "=" in the first two places of a group,
 *                              or a data character after "=" in a group
 * |bytes| may hold part of the output after failure 4. */
Base64Result base64_decode(const char *text, unsigned int text_length,
                           unsigned char *bytes, unsigned int *byte_count);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* QNT_ASN1_BASE64_H */
