// Every Qt Widgets header includes this one first. The core library sees this copy instead of Qt's,
// so a widget that slips into the core stops the build here rather than in a review.
#error "The core library must not use Qt Widgets: put window code in src/app."
