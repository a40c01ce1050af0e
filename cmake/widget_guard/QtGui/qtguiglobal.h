// Every Qt Gui header includes this one first. The core library sees this copy instead of Qt's,
// so code that needs a display cannot enter the core.
#error "The core library must not use Qt Gui: put window code in src/app."
