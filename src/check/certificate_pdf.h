// SPDX-License-Identifier: MIT
#pragma once
// The certificate rendered as a PDF: A4, Chinese, its fonts embedded (QPdfWriter). Any thread
// may render one (the station renders off the window's thread); a QGuiApplication must exist.

#include <QByteArray>
#include <QString>

#include "check/certificate.h"

namespace tiltcal::check {

/// The PDF's bytes.
QByteArray certificatePdf(const Certificate& c);

/// Writes the PDF to `path` whole or not at all (a temporary file renamed over it; the folder
/// made first). False with `error` (Chinese) when it cannot.
bool writeCertificatePdf(const Certificate& c, const QString& path, QString* error);

}  // namespace tiltcal::check
