/*
 * qnt/result_codes.h - the one table of result codes.
 *
 * Each entry names a result code, its value, the GBK message callers have
 * always received (with its trailing blank), the same text in UTF-8, and a
 * short English note, then a plain description of what happened and what
 * to do about it, in English and in Chinese (UTF-8). A code whose message
 * is 0 has no text of its own: QNT_Get_Error_Message answers it with the
 * unknown-error text; its descriptions are still there, for tools that
 * explain results to people (QNT_Get_Error_Description).
 *
 * qnt.h turns the table into the QNT_E_* constants; the library's message
 * lookup and the test suite are built from the same list, so a code, its
 * message and its twin are written exactly once.
 *
 *   X(name, value, gbk, utf8, note, en, zh)
 */
#ifndef QNT_RESULT_CODES_H
#define QNT_RESULT_CODES_H

/* clang-format off */
#define QNT_RESULT_CODES(X) \
    X(QNT_OK, 0x00000000u, \
      "\xB3\xC9\xB9\xA6\xCD\xEA\xB3\xC9\xB2\xD9\xD7\xF7\x20", \
      u8"成功完成操作 ", \
      "the operation succeeded", \
      "The operation succeeded; nothing to do.", \
      u8"操作已成功完成，无需处理。") \
    X(QNT_E_DATABASE, 0x82030001u, \
      "\xCA\xFD\xBE\xDD\xBF\xE2\xB2\xD9\xD7\xF7\xB3\xF6\xCF\xD6\xB4\xED\xCE\xF3\x20", \
      u8"数据库操作出现错误 ", \
      "CertDB could not be opened or a statement failed", \
      "The certificate database could not be used: the data source CertDB could not be opened or a statement failed. Run `qnt doctor` to check the ODBC driver, the data source and the database, or `qnt init` to prepare the home.", \
      u8"无法使用证书数据库：数据源 CertDB 无法打开，或语句执行失败。请运行 `qnt doctor` 检查 ODBC 驱动、数据源和数据库，或运行 `qnt init` 准备主目录。") \
    X(QNT_E_FORMAT, 0x82030002u, \
      "\xD6\xA4\xCA\xE9\xBB\xF2\xCB\xBD\xD4\xBF\xCE\xC4\xBC\xFE\xB8\xF1\xCA\xBD\xB4\xED\xCE\xF3\x20", \
      u8"证书或私钥文件格式错误 ", \
      "bad certificate, key, PEM text or exchange file", \
      "A certificate, key, PEM text or exchange file is not in a format the library reads. Check that the file is the right one and not damaged (PEM or DER certificates, protected key files).", \
      u8"证书、私钥、PEM 文本或交换文件的格式无法识别。请确认文件正确且未损坏（PEM 或 DER 证书、受保护的私钥文件）。") \
    X(QNT_E_CERT_NOT_FOUND, 0x82030003u, \
      "\xD6\xB8\xB6\xA8\xB5\xC4\xD6\xA4\xCA\xE9\xB2\xBB\xB4\xE6\xD4\xDA\x20", \
      u8"指定的证书不存在 ", \
      "the certificate asked for is not stored", \
      "The certificate asked for is not in the database. List what is stored with `qnt list`, `qnt roots`, `qnt selfs` or `qnt elses` and use an identifier shown there.", \
      u8"所指定的证书不在数据库中。请用 `qnt list`、`qnt roots`、`qnt selfs` 或 `qnt elses` 查看已存储的证书，并使用其中显示的标识。") \
    X(QNT_E_CERT_FILE_IO, 0x82030004u, \
      "\xD6\xA4\xCA\xE9\xCE\xC4\xBC\xFE\xB6\xC1\xD0\xB4\xB4\xED\xCE\xF3\x20", \
      u8"证书文件读写错误 ", \
      "certificate or key file could not be read or written", \
      "A certificate or key file could not be opened, read or written. Check the path, that the file exists and that you may read it (or write its folder).", \
      u8"证书或私钥文件无法打开、读取或写入。请检查路径、文件是否存在以及读写权限。") \
    X(QNT_E_MEDIUM_IO, 0x82030005u, \
      "\x49\x43\xBF\xA8\xBB\xF2\xD6\xA4\xCA\xE9\xCE\xC4\xBC\xFE\xB6\xC1\xD0\xB4\xB4\xED\xCE\xF3\x20", \
      u8"IC卡或证书文件读写错误 ", \
      "IC card or key file read/write error on a medium", \
      "The IC card, key device or key file on the storage medium could not be read or written. Check that the device is attached at the given port and its driver is configured (`qnt cards`).", \
      u8"存储介质上的 IC 卡、密钥设备或私钥文件无法读写。请确认设备已接在指定端口，且其驱动已配置（`qnt cards`）。") \
    X(QNT_E_KEY_MISMATCH, 0x82030006u, \
      "\xCB\xBD\xD4\xBF\xD3\xEB\xD6\xA4\xCA\xE9\xB2\xBB\xC6\xA5\xC5\xE4\x20", \
      u8"私钥与证书不匹配 ", \
      "private key does not belong to the certificate", \
      "The private key does not belong to the certificate. Use the key file that was made together with this certificate.", \
      u8"私钥与证书不匹配。请使用与该证书一同生成的私钥文件。") \
    X(QNT_E_BAD_KEY, 0x82030007u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xCB\xBD\xD4\xBF\xA3\xAC\xD2\xB2\xD0\xED\xCA\xC7\xBF\xDA\xC1\xEE\xB4\xED\xCE\xF3\x20", \
      u8"无效的私钥，也许是口令错误 ", \
      "key cannot be decrypted, most often a wrong password", \
      "The private key could not be decrypted; most often the password is wrong. Type the password again; if it is right, the key file is damaged.", \
      u8"私钥无法解密，通常是口令错误。请重新输入口令；若口令正确，则私钥文件已损坏。") \
    X(QNT_E_UNSUPPORTED_DEVICE, 0x82030008u, \
      "\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\x49\x43\xBF\xA8\xBB\xF2\xB6\xC1\xBF\xA8\xC6\xF7\x20", \
      u8"不支持的IC卡或读卡器 ", \
      "unsupported IC card or card reader", \
      "The IC card or card reader is not one the card configuration knows. Add its type with `qnt add-card` or choose a configured one (`qnt cards`, `qnt readers`).", \
      u8"IC 卡或读卡器不在卡配置中。请用 `qnt add-card` 添加其类型，或选择已配置的类型（`qnt cards`、`qnt readers`）。") \
    X(QNT_E_DRIVER_VERSION, 0x82030009u, \
      "\x49\x43\xBF\xA8\xB6\xC1\xBF\xA8\xC6\xF7\xC7\xFD\xB6\xAF\xB3\xCC\xD0\xF2\xB0\xE6\xB1\xBE\xB4\xED\xCE\xF3\x20", \
      u8"IC卡读卡器驱动程序版本错误 ", \
      "card reader driver reports a version error", \
      "The card reader driver reports a version error. Install the driver version that belongs to this card type.", \
      u8"读卡器驱动程序报告版本错误。请安装与该卡类型相符的驱动程序版本。") \
    X(QNT_E_INSTALL_MISMATCH, 0x8203000Au, \
      0, \
      0, \
      "key installation: key and certificate differ, first try", \
      "Installing the key: the key does not belong to the certificate on the first try. Check that the certificate and key files are a pair.", \
      u8"安装私钥：首次尝试时私钥与证书不匹配。请确认证书文件与私钥文件是同一对。") \
    X(QNT_E_INSTALL_BAD_KEY, 0x8203000Bu, \
      0, \
      0, \
      "key installation: invalid private key, first try", \
      "Installing the key: the private key did not open on the first try, most often because of a wrong password. Type the password again; if it is right, the key file is damaged.", \
      u8"安装私钥：首次尝试时私钥无法打开，通常是口令错误。请重新输入口令；若口令正确，则私钥文件已损坏。") \
    X(QNT_E_ENGINE, 0x82030010u, \
      "\xBC\xD3\xBD\xE2\xC3\xDC\xC4\xA3\xBF\xE9\xB3\xF6\xB4\xED\x20", \
      u8"加解密模块出错 ", \
      "crypto engine failure", \
      "The crypto engine returned a failure for this operation. Check with `qnt doctor` that the engine module loads; the input may also not suit the operation.", \
      u8"加解密模块执行该操作失败。请用 `qnt doctor` 检查加解密模块能否装载；也可能是输入数据不适合该操作。") \
    X(QNT_E_ALGORITHM, 0x82030011u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xCB\xE3\xB7\xA8\x20", \
      u8"无效的算法 ", \
      "algorithm outside the supported set", \
      "The algorithm number is not one the library supports. Use one of the listed digest algorithms (1 to 7).", \
      u8"算法编号不受支持。请使用所列的摘要算法之一（1 至 7）。") \
    X(QNT_E_NO_MEMORY, 0x82030012u, \
      "\xCF\xB5\xCD\xB3\xC4\xDA\xB4\xE6\xB2\xBB\xB9\xBB\x20", \
      u8"系统内存不够 ", \
      "out of memory", \
      "The system ran out of memory. Close other programs or try with smaller input.", \
      u8"系统内存不足。请关闭其他程序，或用较小的输入重试。") \
    X(QNT_E_INVALID_CERT, 0x82030013u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xCA\xFD\xD7\xD6\xD6\xA4\xCA\xE9\x20", \
      u8"无效的数字证书 ", \
      "invalid certificate", \
      "The certificate is not valid. Check that it is the certificate meant and that it is not damaged.", \
      u8"证书无效。请确认所用证书正确且未损坏。") \
    X(QNT_E_END_OF_LIST, 0x82030014u, \
      "\xCA\xFD\xBE\xDD\xBF\xE2\xB2\xE9\xD1\xAF\xD2\xD1\xB5\xBD\xBD\xE1\xCE\xB2\x20", \
      u8"数据库查询已到结尾 ", \
      "enumeration has no further row", \
      "The enumeration has no further row: every entry has been read. This is the normal end of a list.", \
      u8"查询已到结尾：所有条目均已读出。这是列表的正常结束。") \
    X(QNT_E_BAD_SIGNATURE, 0x82030015u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xC7\xA9\xC3\xFB\x20", \
      u8"无效的签名 ", \
      "signature verification failed", \
      "The signature does not verify: the data was changed, or it was signed with another key.", \
      u8"签名验证失败：数据已被更改，或签名所用的密钥不同。") \
    X(QNT_E_LIBRARY_LOAD, 0x82030016u, \
      "\xB6\xAF\xCC\xAC\xC1\xB4\xBD\xD3\xBF\xE2\xD7\xB0\xD4\xD8\xB4\xED\xCE\xF3\xBB\xF2\xB6\xAF\xCC\xAC\xC1\xB4\xBD\xD3\xBF\xE2\xC3\xBB\xD3\xD0\xD0\xE8\xD2\xAA\xB5\xC4\xBA\xAF\xCA\xFD\x20", \
      u8"动态链接库装载错误或动态链接库没有需要的函数 ", \
      "run-time library or one of its functions missing", \
      "A library loaded at run time (crypto engine, card driver, directory, OCSP, PKCS#12 or browser store module) could not be loaded or lacks a function. Run `qnt doctor` to see which one; install it or point QNT_MODULE_PATH at its folder.", \
      u8"运行时装载的动态库（加解密模块、读卡器驱动、目录、OCSP、PKCS#12 或浏览器证书库模块）无法装载或缺少所需函数。请运行 `qnt doctor` 查看是哪一个；安装该库，或将 QNT_MODULE_PATH 指向其所在目录。") \
    X(QNT_E_KEY_NOT_EXPORTABLE, 0x82030066u, \
      "\xB8\xC3\x20\x49\x43\x20\xBF\xA8\xB2\xBB\xD4\xCA\xD0\xED\xB5\xBC\xB3\xF6\xD3\xC3\xBB\xA7\xCB\xBD\xD4\xBF\x20", \
      u8"该 IC 卡不允许导出用户私钥 ", \
      "the IC card does not let the key be exported", \
      "The IC card does not allow its private key to be exported. Use the card itself for signing and decryption.", \
      u8"该 IC 卡不允许导出私钥。请直接用该卡进行签名和解密。") \
    X(QNT_E_ENV_INIT, 0x82040001u, \
      0, \
      0, \
      "crypto engine environment could not be set up", \
      "The crypto engine environment could not be set up. Check with `qnt doctor` that the engine module loads, and that a device named for it is attached.", \
      u8"加解密模块环境无法初始化。请用 `qnt doctor` 检查加解密模块能否装载，以及所用设备是否已接好。") \
    X(QNT_E_ENV_CLEAR, 0x82040002u, \
      0, \
      0, \
      "crypto engine environment could not be cleared", \
      "The crypto engine environment could not be cleared. Restart the program; if it keeps failing, check the engine module with `qnt doctor`.", \
      u8"加解密模块环境无法清除。请重新启动程序；若仍失败，请用 `qnt doctor` 检查加解密模块。") \
    X(QNT_E_STATUS_COMM, 0x82040004u, \
      0, \
      0, \
      "status refresh: last revocation check could not reach its server", \
      "Status refresh: the last revocation check could not reach its server. Check the network and the CRL, OCSP or directory server settings, then refresh again.", \
      u8"状态刷新：上次吊销检查无法连接服务器。请检查网络以及 CRL、OCSP 或目录服务器设置，然后重新刷新。") \
    X(QNT_E_SERVER_COMM, 0x82040005u, \
      0, \
      0, \
      "CRL or OCSP server could not be reached", \
      "The CRL or OCSP server could not be reached. Check the network, a proxy, and the server named in the certificate or in OcspDefaultResponder / DirectoryDefaultServer (`qnt doctor` shows them).", \
      u8"无法连接 CRL 或 OCSP 服务器。请检查网络、代理，以及证书中或 OcspDefaultResponder / DirectoryDefaultServer 中设置的服务器（`qnt doctor` 会显示）。") \
    X(QNT_E_STATUS_FAILED, 0x82040006u, \
      0, \
      0, \
      "status refresh: last revocation check gave -2", \
      "Status refresh: the last revocation check failed (the status could not be decided). Check the certificate's revocation settings and refresh again.", \
      u8"状态刷新：上次吊销检查失败（无法确定状态）。请检查证书的吊销设置后重新刷新。") \
    X(QNT_E_PARAM, 0x82040007u, \
      "\xCE\xDE\xD0\xA7\xB5\xC4\xC8\xEB\xBF\xDA\xB2\xCE\xCA\xFD\x20", \
      u8"无效的入口参数 ", \
      "invalid input parameter", \
      "An input parameter is not valid: a missing value, a value out of range or a buffer too small. Check the arguments given.", \
      u8"入口参数无效：缺少参数、数值超出范围或缓冲区太小。请检查所给参数。") \
    X(QNT_E_NOT_IMPLEMENTED, 0x82040008u, \
      "\xB5\xB1\xC7\xB0\xB0\xE6\xB1\xBE\xD6\xD0\xCE\xB4\xCA\xB5\xCF\xD6\xB4\xCB\xCF\xEE\xB9\xA6\xC4\xDC\x20", \
      u8"当前版本中未实现此项功能 ", \
      "function not implemented in this version", \
      "This function is not implemented in this version.", \
      u8"当前版本未实现此项功能。") \
    X(QNT_E_KEY_PARAMS, 0x82040009u, \
      "\xCB\xBD\xD4\xBF\xB2\xCE\xCA\xFD\xB2\xBB\xD5\xFD\xC8\xB7\xA3\xAC\xBF\xC9\xC4\xDC\xB5\xB1\xC7\xB0\xB5\xC4\x20\x49\x43\x20\xBF\xA8\xD3\xEB\xD4\xAD\xCF\xC8\xC9\xEA\xC7\xEB\xD6\xA4\xCA\xE9\xB5\xC4\x20\x49\x43\x20\xBF\xA8\xB2\xBB\xD2\xBB\xD6\xC2\x20", \
      u8"私钥参数不正确，可能当前的 IC 卡与原先申请证书的 IC 卡不一致 ", \
      "key parameters wrong: possibly another IC card", \
      "The private key parameters are wrong: the IC card in the reader is possibly not the card on which the certificate was requested. Insert the card the certificate belongs to.", \
      u8"私钥参数不正确：读卡器中的 IC 卡可能不是申请该证书时所用的卡。请插入证书所属的卡。") \
    X(QNT_E_INSTALL_TRIAL_SIGN, 0x8204000Au, \
      0, \
      0, \
      "key installation: trial signature failed", \
      "Installing the key: a trial signature with the newly installed key failed. Check the key device and install again.", \
      u8"安装私钥：用新安装的私钥试签名失败。请检查密钥设备后重新安装。") \
    X(QNT_E_STATUS_UNKNOWN, 0x8204000Bu, \
      0, \
      0, \
      "status refresh: last revocation check gave -3", \
      "Status refresh: the last revocation check could not give an answer (status unknown). Check the revocation settings and refresh again.", \
      u8"状态刷新：上次吊销检查未能给出结果（状态未知）。请检查吊销设置后重新刷新。") \
    X(QNT_E_MEDIUM, 0x8204000Cu, \
      0, \
      0, \
      "a storage-medium operation failed", \
      "An operation on the storage medium (IC card or key device) failed. Check that the device is attached and its password is right.", \
      u8"存储介质（IC 卡或密钥设备）操作失败。请确认设备已接好且口令正确。")
/* clang-format on */

#endif /* QNT_RESULT_CODES_H */
