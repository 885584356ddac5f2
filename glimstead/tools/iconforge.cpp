// Draws the configurator's icon theme, splash and logo at build time and
// writes the resource collection files that pack them:
//   iconforge <output folder>
// gives <out>/theme/default.qrc (the tree :/themes/default/...) and
// <out>/glimstead_assets.qrc (the logo and the compiled default.rcc).

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QTextStream>

namespace {

// One entry per icon. drawIcon() picks the look from glyph: text gives a rounded tile with that
// text on it, an empty string gives a round lamp with no text.
struct IconDesign
{
    // Becomes the file name without ".png" in every size folder. It has to be unique, since a
    // second entry of the same name would overwrite the first image and be listed twice in the
    // resource collection.
    const char *name;
    QColor color;
    // Decoded with QString::fromUtf8(), so the literals must reach the program as UTF-8.
    const char *glyph;
};

const IconDesign kIcons[] = {
    {"uninstall", QColor(0xc0, 0x39, 0x2b), "\u2716"}, {"white-logout-24", QColor(0x7f, 0x8c, 0x8d), "\u21b5"},
    {"redled", QColor(0xe7, 0x4c, 0x3c), ""},          {"white-connected-24", QColor(0x7f, 0x8c, 0x8d), "\u21c4"},
    {"3d", QColor(0x8e, 0x44, 0xad), "3D"},            {"battery-status-white", QColor(0x95, 0xa5, 0xa6), "\u25ae"},
    {"reload", QColor(0x29, 0x80, 0xb9), "\u21bb"},    {"switchuser", QColor(0x16, 0xa0, 0x85), "\u263a"},
    {"logout", QColor(0xd3, 0x54, 0x00), "\u21b5"},    {"1rightarrow", QColor(0x34, 0x49, 0x5e), "\u25b6"},
    {"start", QColor(0x27, 0xae, 0x60), "\u25b6"},     {"update", QColor(0x29, 0x80, 0xb9), "\u21e9"},
    {"install", QColor(0x27, 0xae, 0x60), "+"},        {"cashbox", QColor(0xf3, 0x9c, 0x12), "\u20bd"},
    {"stop", QColor(0xc0, 0x39, 0x2b), "\u25a0"},      {"1downarrow1", QColor(0x34, 0x49, 0x5e), "\u25bc"},
    {"clear", QColor(0x95, 0xa5, 0xa6), "C"},          {"1leftarrow", QColor(0x34, 0x49, 0x5e), "\u25c0"},
    {"white-keyboard-24", QColor(0x7f, 0x8c, 0x8d), "\u2328"}, {"login", QColor(0x16, 0xa0, 0x85), "\u2192"},
    {"exit", QColor(0x7f, 0x8c, 0x8d), "\u21e5"},      {"greenled", QColor(0x2e, 0xcc, 0x71), ""},
    {"registrate", QColor(0x8e, 0x44, 0xad), "\u2713"}, {"1downarrow", QColor(0x34, 0x49, 0x5e), "\u25bc"},
    {"software-update", QColor(0x27, 0xae, 0x60), "\u21e9"},
};

// Drives both size loops in main(), so the image folders and the sections of index.theme stay in
// step when a size is added here.
const int kSizes[] = {16, 24, 32, 48};

QPixmap drawIcon(const IconDesign &icon, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The one pixel margin keeps the smoothed edge and the lamp's outline inside the image: size
    // 16 gives a 14 x 14 box at (1, 1).
    const QRectF box(1, 1, size - 2, size - 2);
    if (QByteArray(icon.glyph).isEmpty()) {
        // The focal point is moved up and left by a sixth of the size, which makes the lamp look
        // lit from that corner. At size 48 the centre is (24, 24) and the highlight (16, 16),
        // still inside the radius of 24.
        QRadialGradient gradient(box.center(), size / 2.0, box.center() - QPointF(size / 6.0, size / 6.0));
        gradient.setColorAt(0, icon.color.lighter(170));
        gradient.setColorAt(1, icon.color.darker(120));
        painter.setBrush(gradient);
        painter.setPen(QPen(icon.color.darker(160), 1));
        painter.drawEllipse(box);
        return pixmap;
    }
    painter.setBrush(icon.color);
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(box, size / 5.0, size / 5.0);
    QFont font = painter.font();
    // Integer arithmetic: 16 gives 9 and 48 gives 28. The floor of 8 matters only for sizes below
    // 14.
    font.setPixelSize(qMax(8, size * 6 / 10));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignCenter, QString::fromUtf8(icon.glyph));
    return pixmap;
}

// The gradient covers the whole pixmap, so it needs no clearing first. The two text areas overlap:
// at height 270 the title is centred in rows 0 to 180 and the subtitle in rows 135 to 270. An
// empty subtitle leaves the title where it is, above the middle.
QPixmap drawBanner(int width, int height, const QString &title, const QString &subtitle)
{
    QPixmap pixmap(width, height);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, QColor(0xf3, 0x9c, 0x12));
    gradient.setColorAt(1, QColor(0xd3, 0x54, 0x00));
    painter.fillRect(pixmap.rect(), gradient);
    QFont font = painter.font();
    font.setPixelSize(height / 4);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 0, width, height * 2 / 3), Qt::AlignCenter, title);
    font.setPixelSize(height / 9);
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QRect(0, height / 2, width, height / 2), Qt::AlignCenter, subtitle);
    return pixmap;
}

// The folder must exist already, as QFile creates none; main() calls mkpath() before each use. The
// file is closed when it goes out of scope.
bool writeText(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    file.write(text.toUtf8());
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must come before the application object, which loads the platform plugin in its constructor.
    // With it the tool runs on a build machine without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // Checked after Qt has taken its own options out of argc and argv. Exit code 2 means a missing
    // folder argument, 1 a file that could not be written.
    if (argc < 2)
        return 2;
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString theme = out + QStringLiteral("/theme");
    const QString themeRoot = theme + QStringLiteral("/themes/default");
    // The file entries are relative to the folder of default.qrc, so the tree below theme/ has to
    // mirror the resource paths.
    QString qrc = QStringLiteral("<RCC>\n  <qresource prefix=\"/\">\n");
    QString directories;
    for (int size : kSizes) {
        const QString folder = QStringLiteral("icons/%1").arg(size);
        QDir().mkpath(themeRoot + QLatin1Char('/') + folder);
        directories += (directories.isEmpty() ? QString() : QStringLiteral(",")) + folder;
        for (const IconDesign &icon : kIcons) {
            // Used for both the saved image and its resource entry, for example
            // icons/16/reload.png, so the two cannot drift apart.
            const QString rel = QStringLiteral("%1/%2.png").arg(folder, QLatin1String(icon.name));
            if (!drawIcon(icon, size).save(themeRoot + QLatin1Char('/') + rel))
                return 1;
            qrc += QStringLiteral("    <file>themes/default/%1</file>\n").arg(rel);
        }
    }
    QString index = QStringLiteral("[Icon Theme]\nName=default\nComment=Configurator icons\nDirectories=%1\n\n")
                        .arg(directories);
    // An icon theme needs a section for each folder named in Directories. The one argument fills
    // both places: [icons/16] and Size=16.
    for (int size : kSizes)
        index += QStringLiteral("[icons/%1]\nSize=%1\nContext=Applications\nType=Fixed\n\n").arg(size);
    if (!writeText(themeRoot + QStringLiteral("/index.theme"), index))
        return 1;
    qrc += QStringLiteral("    <file>themes/default/index.theme</file>\n");
    QDir().mkpath(themeRoot + QStringLiteral("/images"));
    if (!drawBanner(480, 270, QStringLiteral("Orvenna"), QStringLiteral("Fiscal server configurator"))
             .save(themeRoot + QStringLiteral("/images/splash.png")))
        return 1;
    qrc += QStringLiteral("    <file>themes/default/images/splash.png</file>\n  </qresource>\n</RCC>\n");
    if (!writeText(theme + QStringLiteral("/default.qrc"), qrc))
        return 1;

    QDir().mkpath(out + QStringLiteral("/assets/logo"));
    if (!drawBanner(320, 80, QStringLiteral("Orvenna"), QString())
             .save(out + QStringLiteral("/assets/logo/logo_orvenna.png")))
        return 1;
    return 0;
}
