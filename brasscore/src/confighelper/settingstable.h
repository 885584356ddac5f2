#pragma once

#include "brasscore_global.h"

#include <QByteArray>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

namespace brass {

// The sections and keys one settings file may hold, each with its kind,
// range and default, and whether the program runs on when it is wrong.
//
// A program checks its file against its table once, at start: the check
// reads the file's own text line by line exactly as QSettings does (a line
// ends at LF, CR or CRLF, goes on within double quotes and after a
// backslash; ';' starts a comment), so nothing the administrator wrote is
// dropped or replaced without a word.
// What no table lets through refuses the start: a line that is no section,
// key or comment, a line that runs on over the next ones (a quote left
// open), bytes outside a comment that are no UTF-8 text, and a wrong value
// of a key the program cannot run without. A wrong value of a key that has
// a safe default gives one warning naming it and the value used instead.
// What QSettings has always read its own way is read so and warned about,
// naming the file and the line: a key given twice (the last is used), a
// section given twice (read as one), a comment that is no UTF-8 text
// (another code page: ignored), text after a section's ']' (ignored), a
// section or key that is unknown or spelled in another case or in another
// section (ignored, as earlier releases ignored it; refused only for a key
// marked refusedElsewhere that is not written in its place). A file
// earlier releases started with starts this one: what the table finds
// wrong in it is warned about where a key says how they read it.
//
// The getters then read each key through value(), which gives the value
// written when it is right and the default otherwise.
class BRASSCORE_EXPORT SettingsTable
{
public:
    enum Kind {
        Whole,   // a whole number from least to most, digits only
        Flag,    // 0 or 1
        Choice,  // one of choices, in any case
        Address, // an IP address (v4 or v6)
        Port,    // a port number, 1 to 65535
        Text,    // any text, empty included
        Name,    // a text that is not empty (a host name, a path, a locale)
        Host,    // a host name or address written alone (no scheme before it), empty included
        Folder,  // an absolute path of a folder that exists (its check looks; it is never made)
        Path,    // an absolute path (of a folder the program makes)
        Any      // anything, the program's own record (not checked)
    };

    struct Key
    {
        Key(const QString &section, const QString &name, Kind kind = Text, qint64 least = 0, qint64 most = 0,
            const QStringList &choices = QStringList(), const QString &fallback = QString(), bool vital = false)
            : section(section), name(name), kind(kind), least(least), most(most), choices(choices),
              fallback(fallback), vital(vital)
        {
        }

        QString section; // empty: the keys above every section
        QString name;
        Kind kind = Text;
        qint64 least = 0;
        qint64 most = 0;
        QStringList choices;
        // The value used when the key is missing (and, for a key that is
        // not vital, when it is wrong), as written in the file; empty: none.
        QString fallback;
        // A wrong value refuses the start (a port, a host, a folder): the
        // program would otherwise work elsewhere than the file says.
        bool vital = false;

        // What earlier releases, which started with any value of some keys,
        // did with a value this table finds wrong; such a file starts this
        // release too, warned about, the value read as they read it.
        // A whole number from formerLeast to least - 1 (0: they read it as
        // the default, as the program still does): warned, not refused.
        qint64 formerLeast = 0;
        bool hasFormerLeast = false;
        QString formerMeaning; // what such a number does (empty: the default is used)
        // Not empty: any wrong value is warned about, saying this (what the
        // program does with it), and read as wrongValue (null: as written).
        QString formerWrong;
        QString wrongValue;
        // A key spelled like this one in another case or section, while
        // this one is not written, refuses the start (earlier releases
        // refused it too: the program would work elsewhere than the file
        // says). Otherwise such a key is ignored, as they ignored it.
        bool refusedElsewhere = false;

        Key &takenFrom(qint64 least, const QString &meaning = QString())
        {
            formerLeast = least;
            hasFormerLeast = true;
            formerMeaning = meaning;
            return *this;
        }
        Key &readWhenWrong(const QString &value, const QString &said)
        {
            wrongValue = value;
            formerWrong = said;
            return *this;
        }
        Key &refusedWhereNotRead()
        {
            refusedElsewhere = true;
            return *this;
        }
    };

    // low < high (or low <= high): two keys of one section whose values
    // must stand in that order when the first is written.
    struct Order
    {
        Order(const QString &section, const QString &low, const QString &high, bool strict, const QString &meaning)
            : section(section), low(low), high(high), strict(strict), meaning(meaning)
        {
        }

        QString section;
        QString low;
        QString high;
        bool strict = false;
        QString meaning; // says what a wrong order does
        // Earlier releases started with the wrong order: warned, not refused,
        // saying formerMeaning (what the program does then; %1: the second
        // key's value).
        bool formerlyTaken = false;
        QString formerMeaning;
    };

    struct Verdict
    {
        QStringList refusals; // each "file: [SECTION] key=value why (line N)"
        QStringList warnings;
        // Each key as the program reads it ("SECTION/key", or "key" above
        // every section), its value as QSettings gives it (a list joined
        // with ", "): the last of a key given twice.
        QMap<QString, QString> values;
        bool refused() const { return !refusals.isEmpty(); }
    };

    SettingsTable() = default;
    SettingsTable(const QVector<Key> &keys, const QVector<Order> &orders = {});

    // Keys of several tables in one (a program's keys beside the common ones).
    SettingsTable &operator+=(const SettingsTable &other);

    const QVector<Key> &keys() const { return keys_; }
    const Key *find(const QString &section, const QString &name) const;
    QStringList sections() const;

    // Checks the file. A missing file gives nothing (its keys take their
    // defaults, as the program says on its own); an empty one one warning.
    Verdict check(const QString &path) const;
    Verdict checkText(const QString &path, const QByteArray &text) const;
    // What no program could read as written, whatever its keys: lines that
    // are no section, key or comment, a section not closed, a line running
    // on over the next ones, bytes outside a comment that are no UTF-8.
    static QStringList shapeRefusals(const QString &path);

    // Says each warning of the verdicts in the log ("SETTINGS: ..."), once;
    // the refusals of them all, in order.
    static QStringList sayWarnings(const QVector<Verdict> &verdicts);

    // Why text is no right value of key (empty: it is right).
    static QString wrongness(const Key &key, const QString &text);
    // The text of a value as QSettings gives it (a list joined with ", ").
    static QString given(const QVariant &value);

    // The key's value from settings (with no group open): the value written
    // when it is right, else the fallback. Keys not in the table are read
    // as they stand. A folder (Folder, Path) is the one in use
    // (folderInUse()).
    QVariant value(const QSettings &settings, const QString &section, const QString &name) const;

    // A folder written with letters beyond ASCII as the earlier releases
    // that read settings files with no codec took it: each UTF-8 byte as
    // one ISO 8859-1 letter ("/srv/ка" was "/srv/ÐºÐ°", a folder of another
    // name, which they made and used). Empty when they read it alike.
    static QString formerReading(const QString &folder);
    // The folder a written folder names for this release: as written, but
    // the earlier releases' reading when only that one is there (the folder
    // they made and kept their files in).
    static QString folderInUse(const QString &folder);

private:
    // checkText() with table (nullptr: every section and key is taken).
    static Verdict scan(const SettingsTable *table, const QString &path, const QByteArray &bytes);

    QVector<Key> keys_;
    QVector<Order> orders_;
};

} // namespace brass
