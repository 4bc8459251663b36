// SPDX-License-Identifier: MIT
// The reference reader: what a plain event-driven serial terminal costs for the same stream.
// Opens PORT at BAUD, writes the bytes of COMMAND_HEX (the continuous-output command), and on
// every ready-read appends each complete 15 bytes as one line of hex to a text view, until it is
// ended (SIGTERM). It prints nothing; the console benchmark reads its scheduler statistics.
//
//   tiltcal-bench-reader PORT BAUD COMMAND_HEX
#include <QApplication>
#include <QByteArray>
#include <QPlainTextEdit>
#include <QSerialPort>
#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tiltcal-bench-reader PORT BAUD COMMAND_HEX\n");
        return 2;
    }
    QApplication app(argc, argv);
    QPlainTextEdit view;
    view.setReadOnly(true);
    view.show();
    QSerialPort port(QString::fromLocal8Bit(argv[1]));
    port.setBaudRate(QByteArray(argv[2]).toInt());
    if (!port.open(QIODevice::ReadWrite)) {
        std::fprintf(stderr, "tiltcal-bench-reader: %s\n", qPrintable(port.errorString()));
        return 1;
    }
    constexpr int kReplySize = 15;
    QByteArray pending;
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        pending += port.readAll();
        while (pending.size() >= kReplySize) {
            view.appendPlainText(
                QString::fromLatin1(pending.left(kReplySize).toHex(' ').toUpper()));
            pending.remove(0, kReplySize);
        }
    });
    port.write(QByteArray::fromHex(argv[3]));
    return app.exec();
}
