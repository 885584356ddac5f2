#pragma once

#include "pellan_global.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

namespace pellan {

/// A product code of an item line: the text as scanned or entered, the
/// tag-1162 bytes built from it and the kind of code.
class PELLAN_EXPORT ProductCode
{
public:
    enum Type : quint8 {
        Empty = 0,             ///< no bytes at all
        UnrecognizedEmpty = 1, ///< exactly 00 00
        Invalid = 2,           ///< unknown format code, or content that does not fit it
        Unrecognized = 3,      ///< 00 00 followed by the scanned text
        Ean8 = 16,
        Ean13 = 17,
        Itf14 = 18,
        DataMatrix = 19,
        Fur = 20,
        Egais2 = 21,
        Egais3 = 22,
        Undefined = 255        ///< not computed; also the verdict on codes over 30 bytes
    };

    ProductCode();
    ProductCode(const QString &tradeMark, const QByteArray &productCode, Type type);
    ProductCode(const ProductCode &other) = default;
    ProductCode(ProductCode &&other) = default;
    ProductCode &operator=(const ProductCode &other) = default;
    ProductCode &operator=(ProductCode &&other) = default;

    QString tradeMark() const;
    void setTradeMark(const QString &tradeMark);
    QByteArray productCode() const;
    void setProductCode(const QByteArray &productCode);
    operator QByteArray() const;

    /// The stored type, or the classification of the bytes when none is stored.
    Type type() const;
    void setType(const Type &type);

    bool isValid() const;
    bool isTradeMark() const;
    bool isRecognizedCode() const;
    /// Texts to search this code by.
    QStringList searchCodes() const;

    bool operator==(const ProductCode &other) const;
    bool operator!=(const ProductCode &other) const;

private:
    QString m_tradeMark;
    QByteArray m_productCode;
    Type m_type;
};

/// Recognises scanned barcodes and marking codes and builds the tag-1162
/// bytes; classifies and normalises tag-1162 bytes that arrive ready-made.
class PELLAN_EXPORT ProductCodeCreator : public QObject
{
    Q_OBJECT
public:
    explicit ProductCodeCreator(QObject *parent = nullptr);
    ~ProductCodeCreator() override;

    ProductCode create(const QString &text) const;

    bool checkEan8(const QString &text, QByteArray &code) const;
    bool checkEan13(const QString &text, QByteArray &code) const;
    bool checkItf14(const QString &text, QByteArray &code) const;
    bool checkGs1(const QString &text, QByteArray &code) const;
    bool checkDMnoGs1(const QString &text, QByteArray &code) const;
    bool checkFur(const QString &text, QByteArray &code) const;
    bool checkEgais2(const QString &text, QByteArray &code) const;
    bool checkEgais3(const QString &text, QByteArray &code) const;

    /// GS1 check digit of EAN-8, EAN-13 and ITF-14 (the last digit).
    static bool checkBarckodeCrc(const QString &digits);
    static ProductCode::Type check1162(const QByteArray &code);
    /// 00 00 in front of empty or invalid bytes; other bytes unchanged.
    static QByteArray normalize(const QByteArray &code, ProductCode::Type *type = nullptr);
    /// "[М]" for marked goods, else a null string.
    static QString printableText(const QByteArray &code);
};

} // namespace pellan
