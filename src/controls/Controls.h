// Everything a view needs from the skin: the window base, the control messages, the drawing
// helpers and the custom controls.
#pragma once

#include "controls/ControlMessages.h"
#include "controls/Drawing.h"
#include "controls/FontAliases.h"
#include "controls/SkinWindow.h"
#include "controls/UCBorderList.h"
#include "controls/UCButtonBMP.h"
#include "controls/UCCheckButton.h"
#include "controls/UCLabel.h"
#include "controls/UCListCtrl.h"
#include "controls/UCShape.h"
#include "controls/UCTrackBarCtrl.h"
