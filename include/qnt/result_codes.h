/*
 * qnt/result_codes.h - the one table of result codes.
 *
 * Each entry names a result code, its value, the GBK message callers have
 * always received (with its trailing blank), the same text in UTF-8, and a
 * short English note. A code whose message is 0 has no text of its own:
 * QNT_Get_Error_Message answers it with the unknown-error text.
 *
 * qnt.h turns the table into the QNT_E_* constants; the library's message
 * lookup and the test suite are built from the same list, so a code, its
 * message and its twin are written exactly once.
 *
 *   X(name, value, gbk, utf8, note)
 */
#ifndef QNT_RESULT_CODES_H
#define QNT_RESULT_CODES_H

/* clang-format off */
#define QNT_RESULT_CODES(X) \
    X(QNT_OK, 0x00000000u, \
      "\xB3\xC9\xB9\xA6\xCD\xEA\xB3\xC9\xB2\xD9\xD7\xF7\x20", \
      u8"成功完成操作 ", \
      "the operation succeeded") \
    X(QNT_E_DATABASE, 0x82030001u, \
      "\xCA\xFD\xBE\xDD\xBF\xE2\xB2\xD9\xD7\xF7\xB3\xF6\xCF\xD6\xB4\xED\xCE\xF3\x20", \
      u8"数据库操作出现错误 ", \
      "CertDB could not be opened or a statement failed") \
    X(QNT_E_FORMAT, 0x82030002u, \
      "\xD6\xA4\xCA\xE9\xBB\xF2\xCB\xBD\xD4\xBF\xCE\xC4\xBC\xFE\xB8\xF1\xCA\xBD\xB4\xED\xCE\xF3\x20", \
      u8"证书或私钥文件格式错误 ", \
      "bad certificate, key, PEM text or exchange file") \
    X(QNT_E_CERT_NOT_FOUND, 0x82030003u, \
      "\xD6\xB8\xB6\xA8\xB5\xC4\xD6\xA4\xCA\xE9\xB2\xBB\xB4\xE6\xD4\xDA\x20", \
      u8"指定的证书不存在 ", \
      "the certificate asked for is not stored") \
    X(QNT_E_CERT_FILE_IO, 0x82030004u, \
      "\xD6\xA4\xCA\xE9\xCE\xC4\xBC\xFE\xB6\xC1\xD0\xB4\xB4\xED\xCE\xF3\x20", \
      u8"证书文件读写错误 ", \
      "certificate or key file could not be read or written") \
    X(QNT_E_MEDIUM_IO, 0x82030005u, \
      "\x49\x43\xBF\xA8\xBB\xF2\xD6\xA4\xCA\xE9\xCE\xC4\xBC\xFE\xB6\xC1\xD0\xB4\xB4\xED\xCE\xF3\x20", \
      u8"IC卡或证书文件读写错误 ", \
      "IC card or key file read/write error on a medium") \
    X(QNT_E_KEY_MISMATCH, 0x82030006u, \
      "\xCB\xBD\xD4\xBF\xD3\xEB\xD6\xA4\xCA\xE9\xB2\xBB\xC6\xA5\xC5\xE4\x20", \
      u8"私钥与证书不匹配 ", \
      "private key does not belong to the certificate") \
    X(QNT_E_BAD_KEY, 0x82030007u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xCB\xBD\xD4\xBF\xA3\xAC\xD2\xB2\xD0\xED\xCA\xC7\xBF\xDA\xC1\xEE\xB4\xED\xCE\xF3\x20", \
      u8"无效的私钥，也许是口令错误 ", \
      "key cannot be decrypted, most often a wrong password") \
    X(QNT_E_UNSUPPORTED_DEVICE, 0x82030008u, \
      "\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\x49\x43\xBF\xA8\xBB\xF2\xB6\xC1\xBF\xA8\xC6\xF7\x20", \
      u8"不支持的IC卡或读卡器 ", \
      "unsupported IC card or card reader") \
    X(QNT_E_DRIVER_VERSION, 0x82030009u, \
      "\x49\x43\xBF\xA8\xB6\xC1\xBF\xA8\xC6\xF7\xC7\xFD\xB6\xAF\xB3\xCC\xD0\xF2\xB0\xE6\xB1\xBE\xB4\xED\xCE\xF3\x20", \
      u8"IC卡读卡器驱动程序版本错误 ", \
      "card reader driver reports a version error") \
    X(QNT_E_INSTALL_MISMATCH, 0x8203000Au, \
      0, \
      0, \
      "key installation: key and certificate differ, first try") \
    X(QNT_E_INSTALL_BAD_KEY, 0x8203000Bu, \
      0, \
      0, \
      "key installation: invalid private key, first try") \
    X(QNT_E_ENGINE, 0x82030010u, \
      "\xBC\xD3\xBD\xE2\xC3\xDC\xC4\xA3\xBF\xE9\xB3\xF6\xB4\xED\x20", \
      u8"加解密模块出错 ", \
      "crypto engine failure") \
    X(QNT_E_ALGORITHM, 0x82030011u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xCB\xE3\xB7\xA8\x20", \
      u8"无效的算法 ", \
      "algorithm outside the supported set") \
    X(QNT_E_NO_MEMORY, 0x82030012u, \
      "\xCF\xB5\xCD\xB3\xC4\xDA\xB4\xE6\xB2\xBB\xB9\xBB\x20", \
      u8"系统内存不够 ", \
      "out of memory") \
    X(QNT_E_INVALID_CERT, 0x82030013u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xCA\xFD\xD7\xD6\xD6\xA4\xCA\xE9\x20", \
      u8"无效的数字证书 ", \
      "invalid certificate") \
    X(QNT_E_END_OF_LIST, 0x82030014u, \
      "\xCA\xFD\xBE\xDD\xBF\xE2\xB2\xE9\xD1\xAF\xD2\xD1\xB5\xBD\xBD\xE1\xCE\xB2\x20", \
      u8"数据库查询已到结尾 ", \
      "enumeration has no further row") \
    X(QNT_E_BAD_SIGNATURE, 0x82030015u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xC7\xA9\xC3\xFB\x20", \
      u8"无效的签名 ", \
      "signature verification failed") \
    X(QNT_E_LIBRARY_LOAD, 0x82030016u, \
      "\xB6\xAF\xCC\xAC\xC1\xB4\xBD\xD3\xBF\xE2\xD7\xB0\xD4\xD8\xB4\xED\xCE\xF3\xBB\xF2\xB6\xAF\xCC\xAC\xC1\xB4\xBD\xD3\xBF\xE2\xC3\xBB\xD3\xD0\xD0\xE8\xD2\xAA\xB5\xC4\xBA\xAF\xCA\xFD\x20", \
      u8"动态链接库装载错误或动态链接库没有需要的函数 ", \
      "run-time library or one of its functions missing") \
    X(QNT_E_KEY_NOT_EXPORTABLE, 0x82030066u, \
      "\xB8\xC3\x20\x49\x43\x20\xBF\xA8\xB2\xBB\xD4\xCA\xD0\xED\xB5\xBC\xB3\xF6\xD3\xC3\xBB\xA7\xCB\xBD\xD4\xBF\x20", \
      u8"该 IC 卡不允许导出用户私钥 ", \
      "the IC card does not let the key be exported") \
    X(QNT_E_ENV_INIT, 0x82040001u, \
      0, \
      0, \
      "crypto engine environment could not be set up") \
    X(QNT_E_ENV_CLEAR, 0x82040002u, \
      0, \
      0, \
      "crypto engine environment could not be cleared") \
    X(QNT_E_STATUS_COMM, 0x82040004u, \
      0, \
      0, \
      "status refresh: last revocation check could not reach its server") \
    X(QNT_E_SERVER_COMM, 0x82040005u, \
      0, \
      0, \
      "CRL or OCSP server could not be reached") \
    X(QNT_E_STATUS_FAILED, 0x82040006u, \
      0, \
      0, \
      "status refresh: last revocation check gave -2") \
    X(QNT_E_PARAM, 0x82040007u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xC8\xEB\xBF\xDA\xB2\xCE\xCA\xFD\x20", \
      u8"无效的入口参数 ", \
      "invalid input parameter") \
    X(QNT_E_NOT_IMPLEMENTED, 0x82040008u, \
      "\xB5\xB1\xC7\xB0\xB0\xE6\xB1\xBE\xD6\xD0\xCE\xB4\xCA\xB5\xCF\xD6\xB4\xCB\xCF\xEE\xB9\xA6\xC4\xDC\x20", \
      u8"当前版本中未实现此项功能 ", \
      "function not implemented in this version") \
    X(QNT_E_KEY_PARAMS, 0x82040009u, \
      "\xCB\xBD\xD4\xBF\xB2\xCE\xCA\xFD\xB2\xBB\xD5\xFD\xC8\xB7\xA3\xAC\xBF\xC9\xC4\xDC\xB5\xB1\xC7\xB0\xB5\xC4\x20\x49\x43\x20\xBF\xA8\xD3\xEB\xD4\xAD\xCF\xC8\xC9\xEA\xC7\xEB\xD6\xA4\xCA\xE9\xB5\xC4\x20\x49\x43\x20\xBF\xA8\xB2\xBB\xD2\xBB\xD6\xC2\x20", \
      u8"私钥参数不正确，可能当前的 IC 卡与原先申请证书的 IC 卡不一致 ", \
      "key parameters wrong: possibly another IC card") \
    X(QNT_E_INSTALL_TRIAL_SIGN, 0x8204000Au, \
      0, \
      0, \
      "key installation: trial signature failed") \
    X(QNT_E_STATUS_UNKNOWN, 0x8204000Bu, \
      0, \
      0, \
      "status refresh: last revocation check gave -3") \
    X(QNT_E_MEDIUM, 0x8204000Cu, \
      0, \
      0, \
      "a storage-medium operation failed")
/* clang-format on */

#endif /* QNT_RESULT_CODES_H */
