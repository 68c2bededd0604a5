#include "platform/layers/OverlaySurface.h"

#include <QBackingStore>
#include <QExposeEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <vector>

#ifdef BRX_HAVE_XCB
#include <QGuiApplication>
#include <xcb/xcb.h>
#endif

namespace platform::layers {

#ifdef BRX_HAVE_XCB
// On an X server the pictures are kept there, each in a pixmap of its own, and showing one is a
// single copy request: no image crosses the connection and nothing waits for the server, where a
// backing store sends the image and waits for the server to be done with its buffer at every change.
class ServerPictures {
public:
    // None where the application does not draw on an X server, or the server's pixels are not laid
    // out as a QImage's 32-bit pixels are.
    static std::unique_ptr<ServerPictures> forWindow(QWindow& window) {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
        if (!connection)
            return nullptr;
        const xcb_setup_t* setup = xcb_get_setup(connection);
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            return nullptr;
        const auto drawable = xcb_window_t(window.winId());
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, drawable), nullptr);
        const int depth = geometry ? geometry->depth : 0;
        std::free(geometry);
        if (depth != 24 && depth != 32)
            return nullptr;
        // 32 bits a pixel at that depth, as a QImage's RGB32 is.
        bool thirtyTwoBits = false;
        for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats))
            thirtyTwoBits = thirtyTwoBits || (formats.data->depth == depth && formats.data->bits_per_pixel == 32 &&
                                              formats.data->scanline_pad == 32);
        if (!thirtyTwoBits)
            return nullptr;
        return std::unique_ptr<ServerPictures>(new ServerPictures(connection, drawable, quint8(depth)));
    }

    ~ServerPictures() {
        for (const Kept& kept : kept_)
            xcb_free_pixmap(connection_, kept.pixmap);
        xcb_free_gc(connection_, gc_);
        xcb_flush(connection_);
    }

    void show(const QImage& picture) {
        const xcb_pixmap_t pixmap = pixmapFor(picture);
        xcb_copy_area(connection_, pixmap, window_, gc_, 0, 0, 0, 0, quint16(picture.width()),
                      quint16(picture.height()));
        xcb_flush(connection_);
    }

private:
    struct Kept {
        qint64 key;
        xcb_pixmap_t pixmap;
    };
    // A pulse's few steps, with room for those of a theme switch; the oldest goes first.
    static constexpr std::size_t kKept = 12;

    ServerPictures(xcb_connection_t* connection, xcb_window_t window, quint8 depth)
        : connection_(connection), window_(window), depth_(depth), gc_(xcb_generate_id(connection)) {
        // A copy from a pixmap has nothing hidden to expose: no event back for each one.
        const quint32 noGraphicsExposures = 0;
        xcb_create_gc(connection_, gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &noGraphicsExposures);
    }

    xcb_pixmap_t pixmapFor(const QImage& picture) {
        for (const Kept& kept : kept_)
            if (kept.key == picture.cacheKey())
                return kept.pixmap;
        if (kept_.size() == kKept) {
            xcb_free_pixmap(connection_, kept_.front().pixmap);
            kept_.erase(kept_.begin());
        }
        const QImage pixels = picture.convertToFormat(QImage::Format_RGB32);
        const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
        xcb_create_pixmap(connection_, depth_, pixmap, window_, quint16(pixels.width()), quint16(pixels.height()));
        // Line by line: an image's lines may be padded beyond what the server expects.
        for (int y = 0; y < pixels.height(); ++y)
            xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, quint16(pixels.width()), 1, 0, qint16(y),
                          0, depth_, quint32(pixels.width() * 4), pixels.constScanLine(y));
        kept_.push_back({picture.cacheKey(), pixmap});
        return pixmap;
    }

    xcb_connection_t* connection_;
    xcb_window_t window_;
    quint8 depth_;
    xcb_gcontext_t gc_;
    std::vector<Kept> kept_;
};
#endif

// The native child window and its backing store. Made on first use, so that an overlay that is never
// shown costs the window nothing.
class OverlaySurface::Surface final : public QWindow {
public:
    explicit Surface(QWindow* parent) : QWindow(parent), store_(this) {
        setSurfaceType(QSurface::RasterSurface);
        setFlags(Qt::FramelessWindowHint | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus);
    }

    void present(const QImage& picture) {
        picture_ = picture;
        draw();
    }

protected:
    void exposeEvent(QExposeEvent*) override { draw(); }
    // The surface never keeps the focus: a platform that gives it to every window it shows (the
    // offscreen one does) hands it back to the window under it, whose keys they are.
    void focusInEvent(QFocusEvent*) override {
        if (QWindow* under = parent())
            under->requestActivate();
    }
    void resizeEvent(QResizeEvent* event) override { store_.resize(event->size()); }

private:
    void draw() {
        if (!isExposed() || picture_.isNull())
            return;
#ifdef BRX_HAVE_XCB
        if (!triedServer_) {
            triedServer_ = true;
            server_ = ServerPictures::forWindow(*this);
        }
        if (server_) {
            server_->show(picture_);
            return;
        }
#endif
        const QRect area(QPoint(0, 0), size());
        if (store_.size() != area.size())
            store_.resize(area.size());
        store_.beginPaint(area);
        {
            QPainter painter(store_.paintDevice());
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.drawImage(area, picture_);
        }
        store_.endPaint();
        store_.flush(area);
    }

    QBackingStore store_;
    QImage picture_;
#ifdef BRX_HAVE_XCB
    bool triedServer_ = false;
    std::unique_ptr<ServerPictures> server_;
#endif
};

OverlaySurface::OverlaySurface(QWindow* window) : window_(window) {}

OverlaySurface::~OverlaySurface() {
    // A window that went first took its child with it.
    delete surface_.data();
}

OverlaySurface::Surface* OverlaySurface::ensureSurface() {
    if (!surface_ && window_)
        surface_ = new Surface(window_);
    return surface_.data();
}

void OverlaySurface::setGeometry(const QRect& rect) {
    Surface* const surface = ensureSurface();
    if (surface && surface->geometry() != rect)
        surface->setGeometry(rect);
}

void OverlaySurface::show(const QImage& picture) {
    Surface* const surface = ensureSurface();
    if (!surface)
        return;
    surface->present(picture);
    if (!surface->isVisible())
        surface->show();
}

void OverlaySurface::hide() {
    if (surface_)
        surface_->hide();
}

bool OverlaySurface::isShown() const {
    return surface_ && surface_->isVisible();
}

} // namespace platform::layers
