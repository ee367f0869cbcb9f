// The artwork built into the program: banner and icon as the window uses them.
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QTest>
#include <cmath>

#include "app/application.h"
#include "app/form1.h"
#include "vorlane/version.h"

class ResourcesTest : public QObject {
    Q_OBJECT

private slots:
    // The banner, and the same artwork at twice the pixels for a screen that
    // scales by 2.
    void bannerIsAProgressiveJpegAtItsOwnSize_data() {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QSize>("size");
        QTest::newRow("1x") << ":/vorlane/banner.jpg" << QSize(319, 69);
        QTest::newRow("2x") << ":/vorlane/banner@2x.jpg" << QSize(638, 138);
    }
    void bannerIsAProgressiveJpegAtItsOwnSize() {
        QFETCH(QString, resource);
        QFETCH(QSize, size);
        QFile file(resource);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QImage banner;
        QVERIFY(banner.loadFromData(bytes, "JPEG"));
        QCOMPARE(banner.size(), size);
        QVERIFY(!banner.isGrayscale());
        // Walk the JPEG markers up to the frame header: SOF2 is progressive.
        int frameMarker = 0;
        for (qsizetype i = 2; i + 4 <= bytes.size();) {
            QCOMPARE(static_cast<unsigned char>(bytes[i]), 0xFFu);
            const int marker = static_cast<unsigned char>(bytes[i + 1]);
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                frameMarker = marker;
                break;
            }
            const int length = static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]);
            i += 2 + length;
        }
        QCOMPARE(frameMarker, 0xC2);
    }

    // The 2x banner is the same drawing at twice the size: brought down to
    // 1x it differs from the 1x file by little more than JPEG noise.
    void bannerAt2xIsTheSameDrawing() {
        const QImage one = QImage(":/vorlane/banner.jpg").convertToFormat(QImage::Format_RGB32);
        const QImage two = QImage(":/vorlane/banner@2x.jpg")
                               .scaled(one.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               .convertToFormat(QImage::Format_RGB32);
        double difference = 0;
        for (int y = 0; y < one.height(); ++y) {
            for (int x = 0; x < one.width(); ++x) {
                const QRgb a = one.pixel(x, y), b = two.pixel(x, y);
                difference += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            }
        }
        difference /= 3.0 * one.width() * one.height();
        QVERIFY2(difference < 6, qPrintable(QString("mean difference %1").arg(difference)));
    }

    // Each screen scale gets the banner at 319 x 69 on screen, drawn with
    // its own pixels.
    void bannerForEachScreenScale_data() {
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<QSize>("pixels");
        QTest::newRow("1") << qreal(1) << QSize(319, 69);
        QTest::newRow("1.5") << qreal(1.5) << QSize(479, 104);
        QTest::newRow("2") << qreal(2) << QSize(638, 138);
    }
    void bannerForEachScreenScale() {
        QFETCH(qreal, scale);
        QFETCH(QSize, pixels);
        const QPixmap banner = bannerPixmap(scale);
        QCOMPARE(banner.size(), pixels);
        QCOMPARE(banner.deviceIndependentSize().toSize(), QSize(319, 69));
    }

    void iconIsGreyPaletteWithoutTransparency() {
        QImage icon(":/vorlane/icon.png");
        QCOMPARE(icon.size(), QSize(25, 25));
        QCOMPARE(icon.format(), QImage::Format_Indexed8);
        QVERIFY(!icon.hasAlphaChannel());
        QVERIFY(!icon.colorTable().isEmpty());
        for (QRgb c : icon.colorTable()) {
            QCOMPARE(qAlpha(c), 255);
            QVERIFY(qRed(c) == qGreen(c) && qGreen(c) == qBlue(c));
        }
        // Light lettering on black: the corners are black, some pixel is light.
        QCOMPARE(icon.pixelColor(0, 0), QColor(Qt::black));
        bool light = false;
        for (int y = 0; y < 25; ++y)
            for (int x = 0; x < 25; ++x) light = light || qGray(icon.pixel(x, y)) > 200;
        QVERIFY(light);
    }

    void applicationIsNamedAndHasItsIcon() {
        setUpApplication();
        QCOMPARE(QCoreApplication::applicationName(), QString("Vorlane"));
        QCOMPARE(QCoreApplication::organizationName(), QString("Quennet"));
        QCOMPARE(QCoreApplication::applicationVersion(), QString(VORLANE_VERSION));
        QCOMPARE(QGuiApplication::desktopFileName(), QString("net.quennet.Vorlane"));
        QCOMPARE(QApplication::windowIcon().availableSizes(), QList<QSize>{QSize(25, 25)});
    }
};

QTEST_MAIN(ResourcesTest)
#include "resources_test.moc"
