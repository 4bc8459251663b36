// SPDX-License-Identifier: MIT
// One frame of the trend plot, drawn two ways, for the choice between them: the trend's own
// QPainter widget (TrendPlot: the span folded into pixel columns, then one stroke a column) and
// Qt Charts (a QChart with a line series an axis, the series given the span's points). Both
// draw into the same 760 x 420 image, offscreen, for spans of 10 s, 1 min and 10 min at 64
// readings a second and 10 min at 256 a second.
//
//   BM_PainterFrame/N      TrendPlot: view of N readings, show, render
//   BM_LiveFrame           TrendPlot in a shown window, as the trend runs it: 1-minute span,
//                          20 readings a second, one frame every 100 ms of readings (two new
//                          ones), show and Qt's repaint; CPU time of the whole process, since Qt
//                          may spread a copy over its threads
//   BM_ChartsReplace/N     Qt Charts: both series replace()d with N points, axes set, render
//   BM_ChartsAppend/N      Qt Charts: N points already in, one appended and the oldest removed
//                          per frame (the cheapest live update it allows), render
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cmath>
#include <cstdint>

#include "trend/history.h"
#include "trend/plot.h"

#ifdef TILTCAL_BENCH_CHARTS
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QValueAxis>
#endif

using namespace tiltcal::trend;

namespace {

constexpr int kWidth = 760;
constexpr int kHeight = 420;
constexpr std::int64_t kStart = 1'700'000'000'000;

std::int16_t angleAt(std::int64_t i, double base) {
    return static_cast<std::int16_t>(
        std::lround(100 * (base + 0.2 * std::sin(static_cast<double>(i) / 500.0)) +
                    static_cast<double>(i * 7919 % 5) - 2));
}

/// N readings 1000/rate ms apart, ending at the returned instant.
std::int64_t fill(TrendHistory& history, std::int64_t n, int rate) {
    std::int64_t ms = kStart;
    for (std::int64_t i = 0; i < n; ++i) {
        ms = kStart + i * 1000 / rate;
        history.add({ms, angleAt(i, 1.25), angleAt(i + 77, -0.8), i % 97 != 0});
    }
    return ms;
}

Span spanFor(std::int64_t n, int rate) {
    const std::int64_t seconds = n / rate;
    return seconds <= 10 ? Span::Seconds10 : seconds <= 60 ? Span::Minute1 : Span::Minutes10;
}

int rateOf(std::int64_t n) {
    return n > 64 * 600 ? 256 : 64;
}

void BM_PainterFrame(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    TrendHistory history;
    const std::int64_t end = fill(history, n, rateOf(n));
    TrendPlot plot;
    plot.resize(kWidth, kHeight);
    TrendSettings settings;
    settings.x = {1.25, 0.1};
    settings.y = {-0.8, 0.1};
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        plot.show(history.view(spanFor(n, rateOf(n)), end), settings, false);
        plot.render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    if (qEnvironmentVariableIsSet("TILTCAL_BENCH_SAVE")) {
        image.save(QStringLiteral("/tmp/painter-%1.png").arg(n));
    }
    state.counters["readings"] = static_cast<double>(n);
}
BENCHMARK(BM_PainterFrame)
    ->Arg(640)
    ->Arg(3840)
    ->Arg(38400)
    ->Arg(153600)
    ->Unit(benchmark::kMillisecond);

void BM_LiveFrame(benchmark::State& state) {
    QWidget window;
    window.resize(kWidth + 20, kHeight + 20);
    auto* plot = new TrendPlot(&window);
    plot->setGeometry(10, 10, kWidth, kHeight);
    window.show();
    TrendHistory history;
    TrendSettings settings;
    settings.x = {1.25, 0.1};
    settings.y = {-0.8, 0.1};
    std::int64_t i = 0;
    std::int64_t ms = kStart;
    const auto frame = [&] {
        for (int k = 0; k < 2; ++k) {
            ms += 50;
            history.add({ms, angleAt(i, 1.25), angleAt(i + 77, -0.8), i % 97 != 0});
            ++i;
        }
        plot->show(history.view(Span::Minute1, ms), settings, false);
        QCoreApplication::processEvents();
    };
    for (int f = 0; f < 700; ++f) {  // the span full, the scale settled
        frame();
    }
    for (auto _ : state) {
        frame();
    }
}
BENCHMARK(BM_LiveFrame)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

#ifdef TILTCAL_BENCH_CHARTS
struct Chart {
    Chart() {
        chart->addSeries(x);
        chart->addSeries(y);
        chart->addAxis(time, Qt::AlignBottom);
        chart->addAxis(value, Qt::AlignLeft);
        for (QLineSeries* s : {x, y}) {
            s->attachAxis(time);
            s->attachAxis(value);
        }
        chart->legend()->hide();
        view.resize(kWidth, kHeight);
        // Shown (offscreen), as in a window: a view never shown draws nothing.
        view.show();
        QCoreApplication::processEvents();
    }
    QChart* chart = new QChart;
    QLineSeries* x = new QLineSeries;
    QLineSeries* y = new QLineSeries;
    QValueAxis* time = new QValueAxis;
    QValueAxis* value = new QValueAxis;
    QChartView view{chart};
};

QList<QPointF> pointsOf(const SpanView& v, bool isX) {
    QList<QPointF> out;
    out.reserve(static_cast<qsizetype>(v.samples.size()));
    for (const Sample& s : v.samples) {
        out.append(QPointF(static_cast<double>(s.ms - v.startMs) / 1000.0,
                           (isX ? s.lastX : s.lastY) / 100.0));
    }
    return out;
}

void BM_ChartsReplace(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    TrendHistory history;
    const std::int64_t end = fill(history, n, rateOf(n));
    Chart c;
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        const SpanView v = history.view(spanFor(n, rateOf(n)), end);
        c.x->replace(pointsOf(v, true));
        c.y->replace(pointsOf(v, false));
        c.time->setRange(0, static_cast<double>(v.endMs - v.startMs) / 1000.0);
        c.value->setRange(-2, 2);
        // The chart lays its items out from posted events: let it, as a window's loop would.
        QCoreApplication::processEvents();
        QPainter p(&image);
        c.view.render(&p);
        benchmark::DoNotOptimize(image.constBits());
    }
    if (qEnvironmentVariableIsSet("TILTCAL_BENCH_SAVE")) {
        image.save(QStringLiteral("/tmp/charts-%1.png").arg(n));
    }
    state.counters["readings"] = static_cast<double>(n);
}
BENCHMARK(BM_ChartsReplace)
    ->Arg(640)
    ->Arg(3840)
    ->Arg(38400)
    ->Arg(153600)
    ->Unit(benchmark::kMillisecond);

void BM_ChartsAppend(benchmark::State& state) {
    const std::int64_t n = state.range(0);
    TrendHistory history;
    const std::int64_t end = fill(history, n, rateOf(n));
    Chart c;
    const SpanView v = history.view(spanFor(n, rateOf(n)), end);
    c.x->replace(pointsOf(v, true));
    c.y->replace(pointsOf(v, false));
    c.value->setRange(-2, 2);
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    double t = static_cast<double>(v.endMs - v.startMs) / 1000.0;
    for (auto _ : state) {
        t += 1.0 / rateOf(n);
        c.x->remove(0);
        c.x->append(t, 1.25);
        c.y->remove(0);
        c.y->append(t, -0.8);
        c.time->setRange(c.x->at(0).x(), t);
        QCoreApplication::processEvents();
        QPainter p(&image);
        c.view.render(&p);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["readings"] = static_cast<double>(n);
}
BENCHMARK(BM_ChartsAppend)
    ->Arg(640)
    ->Arg(3840)
    ->Arg(38400)
    ->Arg(153600)
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
