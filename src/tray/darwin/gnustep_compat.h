// What the AppKit status item uses that GNUstep's AppKit lacks, declared as
// macOS declares it, so that the syntax check against GNUstep's headers sees
// the same calls the macOS build makes. Included by the check only.
#pragma once

#import <AppKit/AppKit.h>

static const NSEventType NSEventTypeApplicationDefined = NSApplicationDefined;

@interface NSApplication (QVMacOnly)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSStatusItem (QVMacOnly)
@property(readonly, strong) NSStatusBarButton* button;
@end

@interface NSMenuItem (QVMacOnly)
@property(getter=isHidden) BOOL hidden;
@end

@interface NSImage (QVMacOnly)
- (void)setTemplate:(BOOL)isTemplate;
@end
